// Small DOM predicates shared by the key handlers, the Escape chain and the tooltips.

const NON_TYPING_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'image']);

// True when keys typed now go into a field: text inputs, text areas, selects, editable regions.
export function isTypingTarget(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return !NON_TYPING_INPUTS.has((el.type || 'text').toLowerCase());
  return false;
}

// Rendered on screen: connected, laid out (no display:none on it or an ancestor), not invisible.
export function isShown(el) {
  if (!el || !el.isConnected) return false;
  if (el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

// A page module's style sheet, linked once (the page's policy allows no inline styles).
export function linkStylesheet(id, href) {
  if (document.getElementById(id)) return;
  const link = document.createElement('link');
  link.id = id;
  link.rel = 'stylesheet';
  link.href = href;
  document.head.appendChild(link);
}
