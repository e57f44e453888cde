// The sign-in, forgotten-password, reset-sent and set-password screens. The server checks every password
// and keeps the cloud tokens; these screens only collect what the user types and show the answer.
import { api } from './api.js';
import { captchaForButton, resetCaptcha, showScreen } from './screens.js';
import { updateSession } from './session.js';
import { showToast } from './toast.js';

let onSignedIn = () => {};
let setpwMode = 'recovery';

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function input(id, type, label, autocomplete) {
  return el('input', { id, type, autocomplete, placeholder: label, 'aria-label': label, className: 'auth-field' });
}

// A password field with its eye button (togglePw).
function passwordField(id, label, autocomplete) {
  const field = input(id, 'password', label, autocomplete);
  const eye = el('button', {
    type: 'button',
    className: 'icon-btn pw-eye auth-link',
    textContent: '👁',
    'aria-label': 'Show password',
  });
  eye.addEventListener('click', () => togglePw(field, eye));
  return el('div', { className: 'auth-pw' }, [field, eye]);
}

export function togglePw(field, button) {
  const show = field.type === 'password';
  field.type = show ? 'text' : 'password';
  button.textContent = show ? '🙈' : '👁';
}

function setError(id, text, fieldId) {
  const box = document.getElementById(id);
  if (box) box.textContent = text || '';
  for (const f of document.querySelectorAll('.screen.active input')) f.removeAttribute('aria-invalid');
  if (text && fieldId) document.getElementById(fieldId)?.setAttribute('aria-invalid', 'true');
}

function build(screenId, children) {
  const box = document.querySelector(`#${screenId} .auth-box`);
  if (!box || box.dataset.built) return;
  box.dataset.built = '1';
  box.querySelector('.not-available')?.remove();
  const captcha = box.querySelector('.captcha');
  for (const c of children) box.insertBefore(c, captcha);
}

function buildSignin() {
  const btn = el('button', { id: 'si-btn', type: 'submit', className: 'btn btn-primary', textContent: 'Sign In →' });
  const form = el('form', { id: 'si-form', noValidate: true, className: 'auth-form' }, [
    input('si-email', 'email', 'Email', 'username'),
    passwordField('si-password', 'Password', 'current-password'),
    el('p', { id: 'si-error', className: 'auth-error auth-msg', role: 'alert' }),
    btn,
    el('button', { type: 'button', id: 'si-forgot', textContent: 'Forgot password?', className: 'auth-link' }),
  ]);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    doSignIn();
  });
  form.querySelector('#si-forgot').addEventListener('click', () => {
    const email = document.getElementById('si-email').value.trim();
    showScreen('screen-forgot');
    const fp = document.getElementById('fp-email');
    if (fp && email) fp.value = email;
    setError('fp-error', '');
  });
  build('screen-signin', [el('p', { textContent: 'Sign in to your account' }), form]);
}

function buildForgot() {
  const form = el('form', { id: 'fp-form', noValidate: true, className: 'auth-form' }, [
    el('p', { textContent: 'Enter your e-mail and we will send you a link to choose a new password.' }),
    input('fp-email', 'email', 'Email', 'username'),
    el('p', { id: 'fp-error', role: 'alert', className: 'auth-msg' }),
    el('button', { id: 'fp-btn', type: 'submit', className: 'btn btn-primary', textContent: 'Send Reset Link →' }),
    el('button', { type: 'button', className: 'auth-back auth-link', textContent: '← Back to sign in' }),
  ]);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    doForgot();
  });
  form.querySelector('.auth-back').addEventListener('click', () => showSignin());
  build('screen-forgot', [form]);
}

function buildResetSent() {
  const back = el('button', { type: 'button', className: 'btn', textContent: '← Back to sign in' });
  back.addEventListener('click', () => showSignin());
  build('screen-reset-sent', [
    el('p', {}, ['If an account exists for ', el('strong', { id: 'rs-email' }), ', a reset link is on its way.']),
    el('p', { textContent: 'Open the link in the e-mail to choose a new password.' }),
    back,
  ]);
}

function buildSetpw() {
  const bar = el('div', { id: 'sp-bar', className: 'pw-meter-bar' });
  const form = el('form', { id: 'sp-form', noValidate: true, className: 'auth-form' }, [
    el('p', { id: 'sp-email', className: 'auth-note' }),
    passwordField('sp-password', 'New password', 'new-password'),
    el('div', { className: 'pw-meter' }, [bar]),
    el('p', { id: 'sp-hint', className: 'auth-hint' }),
    passwordField('sp-confirm', 'Confirm password', 'new-password'),
    el('p', { id: 'sp-error', role: 'alert', className: 'auth-msg' }),
    el('button', { id: 'sp-btn', type: 'submit', className: 'btn btn-primary' }),
  ]);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    doSetPassword();
  });
  form.querySelector('#sp-password').addEventListener('input', (e) => checkPwStrength(e.target.value));
  build('screen-setpw', [el('h2', { id: 'sp-title' }), el('p', { id: 'sp-text' }), form]);
}

const STRENGTH4 = [
  ['0%', 'var(--red)', 'Too short'],
  ['25%', 'var(--red)', 'Weak — add uppercase letters'],
  ['50%', 'var(--yellow, #d4a106)', 'Fair — add numbers'],
  ['75%', 'var(--yellow, #d4a106)', 'Good — add a special character'],
  ['100%', 'var(--green)', 'Strong password ✓'],
];

// The recovery screen scores four points; the expiry gate five.
export function checkPwStrength(pw) {
  const bar = document.getElementById('sp-bar');
  const hint = document.getElementById('sp-hint');
  if (!bar || !hint) return;
  if (setpwMode === 'recovery') {
    const points = (pw.length >= 8) + /[A-Z]/.test(pw) + /[0-9]/.test(pw) + /[^A-Za-z0-9]/.test(pw);
    const [width, colour, text] = STRENGTH4[points];
    bar.style.width = width;
    bar.style.background = colour;
    hint.textContent = text;
    return;
  }
  const points = (pw.length >= 8) + (pw.length >= 12) + /[A-Z]/.test(pw) + /[0-9]/.test(pw) + /[^A-Za-z0-9]/.test(pw);
  bar.style.width = points * 20 + '%';
  bar.style.background = points >= 4 ? 'var(--green)' : points >= 2 ? 'var(--amber, #e0a100)' : 'var(--red)';
  hint.textContent = '';
}

export function initSignin(opts = {}) {
  if (opts.onSignedIn) onSignedIn = opts.onSignedIn;
  buildSignin();
  buildForgot();
  buildResetSent();
  buildSetpw();
}

export function showSignin() {
  showScreen('screen-signin');
  setError('si-error', '');
  const email = document.getElementById('si-email');
  const pw = document.getElementById('si-password');
  if (pw) pw.value = '';
  email?.focus();
}

// mode: "recovery", "first" or "expired"; info: { email, days }.
export function showSetPassword(mode, info = {}) {
  setpwMode = mode;
  showScreen('screen-setpw');
  const title = document.getElementById('sp-title');
  const text = document.getElementById('sp-text');
  const btn = document.getElementById('sp-btn');
  if (mode === 'recovery') {
    title.textContent = 'Reset Your Password';
    text.textContent = 'Choose a strong new password to regain access to your account.';
    btn.textContent = 'Set Password →';
  } else if (mode === 'expired') {
    title.textContent = '🔐 Password expired';
    text.textContent = `For security, passwords must be changed every ${45} days. Yours is ${info.days || 0} days old. Please set a new password to continue.`;
    btn.textContent = '✓ Set New Password & Continue';
  } else {
    title.textContent = 'Set your own password';
    text.textContent = 'You signed in with a one-time password. Choose your own password to continue.';
    btn.textContent = '✓ Set New Password & Continue';
  }
  document.getElementById('sp-email').textContent = info.email || '';
  for (const id of ['sp-password', 'sp-confirm']) document.getElementById(id).value = '';
  setError('sp-error', '');
  checkPwStrength('');
  document.getElementById('sp-password').focus();
}

// What the session summary asks for after a sign-in: the password gate or the books.
export function afterSignIn(s) {
  if (s.passwordChange) {
    showSetPassword(s.passwordChange.reason, s.passwordChange);
    return;
  }
  onSignedIn(s);
}

export async function doSignIn() {
  const emailField = document.getElementById('si-email');
  const pwField = document.getElementById('si-password');
  const btn = document.getElementById('si-btn');
  const email = emailField.value.trim().toLowerCase();
  const password = pwField.value;
  if (!email) return setError('si-error', 'Please enter your email.', 'si-email');
  if (!password) return setError('si-error', 'Please enter your password.', 'si-password');
  setError('si-error', '');
  btn.disabled = true;
  // With a captcha the attempt waits for the widget's token and then goes on by itself.
  const box = document.querySelector('#screen-signin .captcha');
  const captchaToken = await captchaForButton(box, btn);
  if (captchaToken === null) return setError('si-error', 'Please complete the security check below.');
  btn.textContent = 'Signing in...';
  try {
    const s = await api('auth', 'signin', captchaToken ? { email, password, captchaToken } : { email, password });
    pwField.value = '';
    updateSession({ ...s, role: s.role || '' });
    afterSignIn(s);
  } catch (err) {
    const field = err.code === 'missing_email' ? 'si-email' : err.code === 'captcha_failed' ? '' : 'si-password';
    setError('si-error', err.message || 'Invalid email or password.', field);
  } finally {
    if (captchaToken) resetCaptcha(box);
    btn.disabled = false;
    btn.textContent = 'Sign In →';
  }
}

export async function doForgot() {
  const email = document.getElementById('fp-email').value.trim().toLowerCase();
  const btn = document.getElementById('fp-btn');
  if (!email.includes('@')) return setError('fp-error', 'Please enter a valid email address.', 'fp-email');
  setError('fp-error', '');
  btn.disabled = true;
  const box = document.querySelector('#screen-forgot .captcha');
  const captchaToken = await captchaForButton(box, btn);
  if (captchaToken === null) return setError('fp-error', 'Please complete the security check below.');
  btn.textContent = 'Sending...';
  try {
    await api('auth', 'forgot', captchaToken ? { email, captchaToken } : { email });
    document.getElementById('rs-email').textContent = email;
    showScreen('screen-reset-sent');
  } catch (err) {
    setError('fp-error', err.message || 'Could not send reset link. Please try again or contact admin.');
  } finally {
    if (captchaToken) resetCaptcha(box);
    btn.disabled = false;
    btn.textContent = 'Send Reset Link →';
  }
}

export async function doSetPassword() {
  const pw = document.getElementById('sp-password').value;
  const confirm = document.getElementById('sp-confirm').value;
  const btn = document.getElementById('sp-btn');
  const label = btn.textContent;
  btn.disabled = true;
  try {
    const s = await api('auth', 'setpw', { password: pw, confirm });
    updateSession({ ...s, role: s.role || '' });
    if (setpwMode === 'recovery' || !s.user) showSignin();
    else afterSignIn(s);
  } catch (err) {
    setError('sp-error', err.message || 'An error occurred');
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
}

// A recovery link puts its token in the address fragment; it is traded once and removed from the address.
export async function handleRecoveryLink() {
  const hash = location.hash || '';
  if (!hash.includes('type=recovery')) return false;
  const params = new URLSearchParams(hash.slice(1));
  const token = params.get('access_token') || params.get('token') || '';
  history.replaceState(null, '', location.pathname + location.search);
  try {
    const s = await api('auth', 'recovery', { token });
    updateSession({ ...s, role: s.role || '' });
    showSetPassword('recovery', s.passwordChange || {});
  } catch (err) {
    if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
    showSignin();
  }
  return true;
}
