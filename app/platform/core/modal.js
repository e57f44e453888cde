// Modals are elements whose id ends in "-modal": the element itself is the dark backdrop, its child
// the dialog. Dynamically created ones carry data-dynamic and are removed when closed; ones that
// must stay until acted on (blocking overlays, gates) carry data-no-dismiss.
import { isShown } from './dom.js';

export function openModal(el) {
  if (!el) return;
  el.classList.add('open');
  el.style.display = 'flex';
}

export function closeModal(el) {
  if (!el) return;
  // A field of the closed dialog must not keep the keyboard (Escape would think the user types).
  if (el.contains(document.activeElement)) document.activeElement.blur();
  if (el.hasAttribute('data-dynamic')) {
    el.remove();
    return;
  }
  el.classList.remove('open');
  el.style.display = 'none';
}

export function isDismissable(el) {
  return !el.hasAttribute('data-no-dismiss');
}

function zIndexOf(el) {
  const z = parseInt(getComputedStyle(el).zIndex, 10);
  return Number.isFinite(z) ? z : 0;
}

// Open modals, topmost last: by z-index, and later in the document when equal.
export function openModals() {
  const list = [...document.querySelectorAll('[id$="-modal"]')].filter(isShown);
  return list
    .map((el, i) => ({ el, i, z: zIndexOf(el) }))
    .sort((a, b) => a.z - b.z || a.i - b.i)
    .map((x) => x.el);
}

export function topModal() {
  const list = openModals();
  return list.length ? list[list.length - 1] : null;
}

// A fresh modal for a dialog that a page module renders into: any earlier one of the same id goes first, and
// closing removes it (data-dynamic).
export function createDynamicModal(id) {
  document.getElementById(id)?.remove();
  const modal = document.createElement('div');
  modal.id = id;
  modal.className = 'modal';
  modal.setAttribute('data-dynamic', '');
  document.body.appendChild(modal);
  return modal;
}
