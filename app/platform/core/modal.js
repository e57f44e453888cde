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

// The app's own question in place of the browser's confirm() and prompt(): the page's style, the text as
// text, OK by Enter and Cancel by Escape. -> true / false; with `input`, the typed text, or null when cancelled.
export function askUser(text, { input = false, ok = 'OK', cancel = 'Cancel' } = {}) {
  const modal = createDynamicModal('kova-ask-modal');
  // Only its own buttons answer it: a click beside it or the page's Escape must not leave the promise open.
  modal.setAttribute('data-no-dismiss', '');
  modal.style.zIndex = '1200';
  const box = document.createElement('div');
  box.className = 'modal-box kova-ask';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const para = document.createElement('p');
  para.id = 'kova-ask-text';
  para.style.whiteSpace = 'pre-line';
  para.textContent = String(text ?? '');
  box.appendChild(para);
  let field = null;
  if (input) {
    field = document.createElement('input');
    field.id = 'kova-ask-input';
    field.type = 'text';
    field.autocomplete = 'off';
    box.appendChild(field);
  }
  const actions = document.createElement('div');
  actions.className = 'modal-actions';
  const no = document.createElement('button');
  no.type = 'button';
  no.className = 'btn';
  no.id = 'kova-ask-no';
  no.textContent = cancel;
  const yes = document.createElement('button');
  yes.type = 'button';
  yes.className = 'btn btn-primary';
  yes.id = 'kova-ask-yes';
  yes.textContent = ok;
  actions.append(no, yes);
  box.appendChild(actions);
  modal.appendChild(box);
  return new Promise((resolve) => {
    const answer = (accepted) => {
      const value = input ? (accepted ? field.value : null) : accepted;
      closeModal(modal);
      resolve(value);
    };
    yes.addEventListener('click', () => answer(true));
    no.addEventListener('click', () => answer(false));
    modal.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        answer(false);
      } else if (e.key === 'Enter' && (e.target === field || e.target === yes)) {
        e.preventDefault();
        answer(true);
      }
    });
    openModal(modal);
    (field || yes).focus();
  });
}
