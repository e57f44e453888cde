// The loading overlay that covers the page while a task runs.
import { showToast } from './toast.js';

function loaderEl() {
  return document.getElementById('kova-loader');
}

export const LOADER = {
  show(message = 'Processing...') {
    const el = loaderEl();
    if (!el) return;
    const text = el.querySelector('.loader-msg');
    if (text) text.textContent = message;
    el.classList.add('show');
    el.setAttribute('aria-busy', 'true');
  },
  hide() {
    const el = loaderEl();
    if (!el) return;
    el.classList.remove('show');
    el.removeAttribute('aria-busy');
  },
  // Shows the overlay for the task, hides it whatever happens, reports a failure and passes it on.
  async wrap(task, message) {
    LOADER.show(message);
    try {
      return await task();
    } catch (err) {
      showToast('❌ ' + ((err && err.message) || 'An error occurred'), 6000, 'error');
      throw err;
    } finally {
      LOADER.hide();
    }
  },
};
