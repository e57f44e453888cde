// One toast element for every message: a new toast replaces the text of the current one and
// restarts its timer, so the last message always gets its full duration.

const TYPES = ['success', 'warn', 'error'];
let hideTimer = null;

function toastEl() {
  let el = document.getElementById('toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'toast';
    el.className = 'toast';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    document.body.appendChild(el);
  }
  return el;
}

export function showToast(msg, ms = 4000, type) {
  const el = toastEl();
  el.textContent = String(msg ?? '');
  for (const t of TYPES) el.classList.remove('toast-' + t);
  if (TYPES.includes(type)) el.classList.add('toast-' + type);
  el.dataset.type = TYPES.includes(type) ? type : '';
  el.classList.add('show');
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => el.classList.remove('show'), Number(ms) > 0 ? Number(ms) : 4000);
}
