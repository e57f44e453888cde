// The full-screen views shown before the application frame, one at a time, and the captcha that guards
// sign-in, the forgotten password and the password change when a site key is configured.
import { getSession } from './session.js';

export const SCREENS = ['screen-boot', 'screen-signin', 'screen-forgot', 'screen-reset-sent', 'screen-setpw'];

export function showScreen(id) {
  for (const el of document.querySelectorAll('.screen')) el.classList.remove('active');
  document.getElementById('app')?.classList.remove('visible');
  const el = document.getElementById(id);
  if (!el) return;
  // A captcha is shown only once a sign-in or reset is attempted.
  if (id === 'screen-signin' || id === 'screen-forgot') {
    for (const c of el.querySelectorAll('.captcha')) clearCaptcha(c);
  }
  el.classList.add('active');
}

// Hides every screen and shows the application frame.
export function showApp() {
  for (const el of document.querySelectorAll('.screen')) el.classList.remove('active');
  document.getElementById('app')?.classList.add('visible');
}

// ---- captcha ------------------------------------------------------------------------------------------------

export const CAPTCHA_WAIT_MS = 8000;

// Every widget box keeps its own widget, its unused token and the attempt waiting for one.
const widgets = new WeakMap();
let widgetScript = null;

export function captchaEnabled() {
  return !!getSession().captchaSiteKey;
}

function stateOf(box) {
  let st = widgets.get(box);
  if (!st) {
    st = { id: null, token: '', waiter: null };
    widgets.set(box, st);
  }
  return st;
}

// The provider's script, once per page and only when a captcha is first needed.
function loadWidgetScript() {
  if (window.turnstile) return Promise.resolve(window.turnstile);
  if (!widgetScript) {
    widgetScript = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = getSession().captchaScriptUrl;
      s.async = true;
      s.onload = () => (window.turnstile ? resolve(window.turnstile) : reject(new Error('no captcha widget')));
      s.onerror = () => {
        widgetScript = null;
        reject(new Error('the captcha widget could not be loaded'));
      };
      document.head.append(s);
    });
  }
  return widgetScript;
}

async function renderCaptcha(box) {
  const st = stateOf(box);
  box.hidden = false;
  const widget = await loadWidgetScript();
  if (st.id !== null) return;
  box.replaceChildren();
  st.id = widget.render(box, {
    sitekey: getSession().captchaSiteKey,
    callback: (token) => {
      if (st.waiter) st.waiter(token);
      else st.token = token;
    },
    'expired-callback': () => {
      st.token = '';
    },
    'error-callback': () => {
      st.token = '';
    },
  });
}

// The token for one attempt: '' when no captcha is configured; the widget's token, waiting for the user to
// pass the check (onWaiting is told once the wait starts); null when none came within 8 seconds.
export function takeCaptchaToken(box, onWaiting) {
  if (!captchaEnabled() || !box) return Promise.resolve('');
  const st = stateOf(box);
  if (st.token) {
    const token = st.token;
    st.token = '';
    return Promise.resolve(token);
  }
  onWaiting?.();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      st.waiter = null;
      resolve(null);
    }, CAPTCHA_WAIT_MS);
    st.waiter = (token) => {
      clearTimeout(timer);
      st.waiter = null;
      resolve(token);
    };
    renderCaptcha(box).catch(() => {});
  });
}

// The captcha step of a form whose button is already disabled: the button reads "Verifying…" while the
// widget is waited for and gets its own label back after; on giving up it is enabled again. The token, '' or null
// as takeCaptchaToken answers.
export async function captchaForButton(box, btn) {
  const label = btn.textContent;
  const token = await takeCaptchaToken(box, () => {
    btn.textContent = 'Verifying…';
  });
  btn.textContent = label;
  if (token === null) btn.disabled = false;
  return token;
}

// A token is good for one attempt only: the widget runs its check again for the next.
export function resetCaptcha(box) {
  if (!box) return;
  const st = stateOf(box);
  st.token = '';
  if (st.id !== null && window.turnstile) {
    try {
      window.turnstile.reset(st.id);
    } catch {
      st.id = null;
    }
  }
}

// Removes the widget (a screen shown afresh starts without one).
export function clearCaptcha(box) {
  const st = widgets.get(box);
  if (st) {
    if (st.id !== null && window.turnstile) {
      try {
        window.turnstile.remove(st.id);
      } catch {
        /* already gone with its box */
      }
    }
    st.id = null;
    st.token = '';
    if (st.waiter) st.waiter(null);
  }
  box.replaceChildren();
  box.hidden = true;
}
