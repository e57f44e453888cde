// The unsaved-invoice guard: only the user's own typing marks the invoice form dirty (autofill,
// re-render and restore never do), and leaving or reloading the page then asks first.
// Invoice line rows sit inside an element marked data-invoice-rows.

const LEAVE_QUESTION = 'You have unsaved invoice changes. Leave anyway?';
const FIELD_ID = /^(inv-|buyer-|seller-)/;

let dirty = false;

export function markUnsaved() {
  dirty = true;
}

export function clearUnsaved() {
  dirty = false;
}

export function isUnsaved() {
  return dirty;
}

function onInput(e) {
  if (!e.isTrusted) return;
  const t = e.target;
  if (!(t instanceof Element)) return;
  if (FIELD_ID.test(t.id || '') || t.closest('[data-invoice-rows]')) markUnsaved();
}

function onBeforeUnload(e) {
  if (!dirty) return undefined;
  e.preventDefault();
  e.returnValue = LEAVE_QUESTION;
  return LEAVE_QUESTION;
}

let installed = false;
export function unsavedInit() {
  if (installed) return;
  installed = true;
  document.addEventListener('input', onInput, true);
  window.addEventListener('beforeunload', onBeforeUnload);
}
