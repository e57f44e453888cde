// The life of a signed-in session on the page: one working tab per browser, the identity this tab was drawn
// for, the one-hour window with its pill and warning, the conflict with another live session, sign-out and
// the user's own password change. The server decides each of these (the workspace holds the window, the claim,
// the tab lease and the identity epoch); the page shows them and asks.
import { api, apiGet, getIdentity, onGuardRefusal, pageHeaders, pageTab, setIdentity } from './api.js';
import { disconnectEvents, onSessionEffect } from './effects.js';
import { _kovaSwallowed } from './errors.js';
import { closeModal, openModal } from './modal.js';
import { kovaProgDone, kovaProgStart } from './progress.js';
import { getSession, onSession, updateSession } from './session.js';
import { captchaEnabled, captchaForButton, resetCaptcha } from './screens.js';
import { showSignin } from './signin.js';
import { showToast } from './toast.js';
import { clearUnsaved } from './unsaved.js';

const KOVA_TAB_BEAT_MS = 4000;
const KOVA_TAB_ASK_MS = 700;
const WARN_MS = 60 * 1000;
const AMBER_MS = 5 * 60 * 1000;
const PENDING_TOAST = 'kova_pending_toast';

let channel = null;
let holding = false;
let claiming = false;
let answered = false;
let beatTimer = null;
let blocked = false;
let voided = false;
let reloading = false;
let loggingOut = false;

const $ = (id) => document.getElementById(id);

function guarded(where, fn) {
  try {
    fn();
  } catch (err) {
    _kovaSwallowed(where, err);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- leaving for the sign-in screen -----------------------------------------------------------------

// A fresh load leaves nothing of the previous user on the page; the toast that explains why is shown again
// once the sign-in screen is up.
function reloadToSignin(toast) {
  if (reloading) return;
  reloading = true;
  try {
    if (toast && toast.text) sessionStorage.setItem(PENDING_TOAST, JSON.stringify(toast));
  } catch {
    /* private mode: the toast is lost, the sign-out is not */
  }
  kovaReleaseTab();
  disconnectEvents();
  location.reload();
}

export function showPendingToast() {
  let t = null;
  try {
    t = JSON.parse(sessionStorage.getItem(PENDING_TOAST) || 'null');
    sessionStorage.removeItem(PENDING_TOAST);
  } catch {
    t = null;
  }
  if (t && t.text) showToast(t.text, t.ms, t.type);
}

// The server signed this browser out (window over, or another session took over).
function onSessionEffectHandler(e) {
  if (!e || e.state !== 'signedout') return;
  SESSION.stop();
  stopBeat();
  setTimeout(() => reloadToSignin(e.toast), Number(e.delayMs) > 0 ? Number(e.delayMs) : 0);
}

// ---- clearing the screen ----------------------------------------------------------------------------

// Hides every modal and dynamic overlay a previous user left open.
export function kovaPurgeScreen() {
  for (const m of document.querySelectorAll('[id$="-modal"]')) {
    guarded('purge/modal', () => {
      if (m.hasAttribute('data-dynamic')) m.remove();
      else closeModal(m);
    });
  }
  guarded('purge/banners', () => $('kova-banners')?.replaceChildren());
  guarded('purge/block', () => $('kova-block-modal')?.remove());
}

function hideApp() {
  $('app')?.classList.remove('visible');
  for (const el of document.querySelectorAll('.screen')) el.classList.remove('active');
}

function showCover(id) {
  kovaPurgeScreen();
  hideApp();
  const c = $(id);
  if (c) c.hidden = false;
  c?.querySelector('button')?.focus();
}

// ---- one working tab per browser --------------------------------------------------------------------

function post(type) {
  if (!channel) return;
  try {
    channel.postMessage({ type, from: pageTab, identity: getIdentity() });
  } catch (err) {
    _kovaSwallowed('tab/post', err);
  }
}

function onChannelMessage(ev) {
  const m = ev && ev.data;
  if (!m || m.from === pageTab || blocked || voided) return;
  const theirs = typeof m.identity === 'number' ? m.identity : null;
  const mine = getIdentity();
  // A tab drawn for a newer identity speaks: this one may belong to an account that is gone.
  const newer = theirs !== null && mine !== null && theirs > mine;
  if (m.type === 'PING') {
    if (newer) {
      kovaCheckIdentity();
      return;
    }
    if (holding) post('HERE');
  } else if (m.type === 'HERE') {
    if (newer) {
      kovaCheckIdentity();
      return;
    }
    if (theirs !== null && mine !== null && theirs < mine) return; // a stale tab, about to be closed
    if (claiming) answered = true;
    else if (!holding && getSession().user) kovaBlockSecondTab();
  }
}

function stopBeat() {
  clearInterval(beatTimer);
  beatTimer = null;
}

async function beat() {
  if (!holding || blocked || voided) return;
  try {
    const r = await api('session', 'tab-beat', {});
    if (r && r.held === false) kovaBlockSecondTab();
  } catch (err) {
    if (err.code !== 'network' && !err.shown) _kovaSwallowed('tab/beat', err);
  }
}

// -> true when this tab holds the books. Asks the other tabs first; only when no live tab answered does it
// ask the server for the books even while an earlier holder's beat is still fresh.
export async function kovaClaimTab() {
  if (blocked || voided) return false;
  if (holding) return true;
  answered = false;
  if (channel) {
    claiming = true;
    post('PING');
    await sleep(KOVA_TAB_ASK_MS);
    claiming = false;
    if (answered) {
      kovaBlockSecondTab();
      return false;
    }
  }
  let r = null;
  try {
    r = await api('session', 'tab-claim', { takeover: !!channel });
  } catch (err) {
    if (blocked || voided) return false;
    _kovaSwallowed('tab/claim', err);
  }
  if (r && r.state === 'blocked') {
    kovaBlockSecondTab();
    return false;
  }
  holding = true;
  stopBeat();
  beatTimer = setInterval(beat, KOVA_TAB_BEAT_MS);
  return true;
}

export function kovaReleaseTab() {
  stopBeat();
  if (!holding) return;
  holding = false;
  post('BYE');
  try {
    fetch('/api/session/tab-release', {
      method: 'POST',
      keepalive: true,
      credentials: 'same-origin',
      headers: { 'X-Kovira-Request': '1', 'Content-Type': 'application/json', ...pageHeaders() },
      body: '{}',
    }).catch(() => {});
  } catch {
    /* the page is going away */
  }
}

// Once: this tab stops working and says why.
export function kovaBlockSecondTab() {
  if (blocked || voided) return;
  blocked = true;
  holding = false;
  stopBeat();
  SESSION.stop();
  guarded('block/session', () => updateSession({ user: null }));
  showCover('tab-block-cover');
}

// ---- the identity this tab was drawn for --------------------------------------------------------------

export function kovaIdentityVoidNow() {
  if (voided) return;
  voided = true;
  holding = false;
  stopBeat();
  SESSION.stop();
  $('tab-block-cover')?.setAttribute('hidden', '');
  guarded('void/session', () => updateSession({ user: null }));
  showCover('identity-cover');
}

// Compares the session the server holds with the one this tab was drawn for.
export async function kovaCheckIdentity() {
  const mine = getIdentity();
  if (voided || loggingOut || reloading || mine === null) return;
  let s;
  try {
    s = await apiGet('session');
  } catch {
    return;
  }
  if (!s || typeof s.identity !== 'number' || s.identity === mine) return;
  const here = getSession().user;
  // Nobody signed in here: nothing of this tab is at stake.
  if (!here) {
    setIdentity(s.identity);
    return;
  }
  if (!s.user) return reloadToSignin(null); // signed out in another tab
  if (String(s.user.email || '').toLowerCase() !== String(here.email || '').toLowerCase()) kovaIdentityVoidNow();
  else location.reload();
}

// ---- the session window --------------------------------------------------------------------------------

let win = null; // { endMs, offset }: the window's end on the server's clock, and that clock's lead on ours
let ticker = null;
let ending = false;

function mmss(ms) {
  const total = Math.ceil(Math.max(0, ms) / 1000);
  return Math.floor(total / 60) + ':' + String(total % 60).padStart(2, '0');
}

function leftMs() {
  return win ? win.endMs - (Date.now() + win.offset) : Infinity;
}

function paint() {
  const pill = $('session-timer');
  if (!win || blocked || voided) {
    if (pill) pill.hidden = true;
    hideWarn();
    return;
  }
  const left = leftMs();
  if (pill) {
    pill.hidden = false;
    pill.textContent = '⏱ ' + mmss(left);
    pill.classList.toggle('timer-amber', left <= AMBER_MS && left > WARN_MS);
    pill.classList.toggle('timer-red', left <= WARN_MS);
    pill.dataset.level = left <= WARN_MS ? 'red' : left <= AMBER_MS ? 'amber' : 'normal';
  }
  if (left <= 0) {
    hideWarn();
    if (!ending) endWindow();
  } else if (left <= WARN_MS) {
    const m = $('session-warn-modal');
    const text = $('sw-text');
    if (text) text.textContent = 'Your session ends in ' + mmss(left) + '. Continue to keep working, or you’ll be signed out.';
    if (m && !m.classList.contains('open')) openModal(m);
  } else hideWarn();
}

function hideWarn() {
  const m = $('session-warn-modal');
  if (m && m.classList.contains('open')) closeModal(m);
}

// At 0 the server ends the window (it may have already, and said so on the event stream).
async function endWindow() {
  ending = true;
  let s = null;
  try {
    s = await apiGet('session');
  } catch {
    s = null;
  }
  if (reloading) return;
  if (!s || !s.user) reloadToSignin({ text: '🔒 Session ended after 60 min', ms: 4500 });
  else {
    ending = false;
    SESSION.keepAlive(s);
  }
}

export const SESSION = {
  // Starts (or redraws) the window from a session summary.
  start(s) {
    const sw = s && s.sessionWindow;
    if (!sw || !s.user) return SESSION.stop();
    win = { endMs: sw.endMs, offset: sw.nowMs - Date.now() };
    ending = false;
    if (!ticker) ticker = setInterval(paint, 1000);
    paint();
  },
  stop() {
    clearInterval(ticker);
    ticker = null;
    win = null;
    paint();
  },
  // "Continue session": a fresh 60 minutes.
  async keepAlive(s) {
    if (s) return SESSION.start(s);
    const fresh = await api('session', 'continue', {});
    updateSession(fresh);
    SESSION.start(fresh);
    hideWarn();
  },
};

// ---- the single live session -------------------------------------------------------------------------

function showConflict(s) {
  const m = $('session-conflict-modal');
  if (!m || blocked || voided) return;
  const ex = (s && s.claim && s.claim.existing) || {};
  const since = ex.since ? new Date(ex.since) : null;
  const when = since && !Number.isNaN(since.getTime()) ? since.toLocaleString('en-IN') : 'unknown';
  $('sc-existing').textContent = (ex.device || 'Unknown device') + ' · IP ' + (ex.ip || 'unknown') + ' · since ' + when;
  openModal(m);
}

async function forceClaim() {
  const btn = $('sc-force');
  btn.disabled = true;
  try {
    const s = await api('session', 'claim', { force: true });
    updateSession(s);
    if (s.claim && s.claim.state === 'conflict') showConflict(s);
    else closeModal($('session-conflict-modal'));
  } catch (err) {
    if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
  } finally {
    btn.disabled = false;
  }
}

// After the frame opened for a signed-in user: the window, and the conflict dialog when the claim failed.
export function sessionAfterLaunch(s) {
  SESSION.start(s);
  if (s && s.claim && s.claim.state === 'conflict') showConflict(s);
}

// ---- sign-out: local first, network last --------------------------------------------------------------

function signOutButtons() {
  return [$('btn-signout'), $('nav-signout')].filter(Boolean);
}

export async function doLogout() {
  if (loggingOut) return;
  loggingOut = true;
  let reached = false;
  guarded('logout/start', () => {
    for (const b of signOutButtons()) {
      b.disabled = true;
      b.classList.add('dimmed');
    }
    kovaProgStart();
    showToast('Signing out…', 2500);
  });
  guarded('logout/purge', () => kovaPurgeScreen());
  guarded('logout/window', () => {
    SESSION.stop();
    clearUnsaved();
  });
  guarded('logout/screen', () => {
    hideApp();
    updateSession({ user: null });
    const email = $('si-email');
    if (email) email.value = '';
    showSignin();
  });
  guarded('logout/tab', () => kovaReleaseTab());
  try {
    // The server purges first and gives each of its network steps 4 seconds.
    await api('auth', 'signout', {}, { timeoutMs: 8000 });
    reached = true;
  } catch (err) {
    if (err.code !== 'network') _kovaSwallowed('logout/server', err);
  } finally {
    for (const b of signOutButtons()) {
      b.disabled = false;
      b.classList.remove('dimmed');
    }
    kovaProgDone();
    loggingOut = false;
  }
  if (reached) reloadToSignin(null);
}

// ---- the user's own password change --------------------------------------------------------------------

function meter(pw) {
  const bar = $('cpw-bar');
  if (!bar) return;
  const points = (pw.length >= 8) + (pw.length >= 12) + /[A-Z]/.test(pw) + /[0-9]/.test(pw) + /[^A-Za-z0-9]/.test(pw);
  bar.style.width = points * 20 + '%';
  bar.style.background = points >= 4 ? 'var(--green)' : points >= 2 ? 'var(--amber, #e0a100)' : 'var(--red)';
}

export function showClientPasswordChange() {
  const m = $('client-pw-modal');
  if (!m) return;
  for (const id of ['cpw-current', 'cpw-new', 'cpw-confirm']) $(id).value = '';
  meter('');
  openModal(m);
  $('cpw-current').focus();
}

// The re-sign-in that proves the current password passes the captcha too, with a widget of its own.
function passwordCaptchaBox() {
  const form = $('cpw-form');
  if (!form || !captchaEnabled()) return null;
  let box = form.querySelector('.captcha');
  if (!box) {
    box = document.createElement('div');
    box.className = 'captcha';
    box.hidden = true;
    form.insertBefore(box, form.querySelector('.modal-actions'));
  }
  return box;
}

export async function submitClientPwChange() {
  const btn = $('cpw-save');
  btn.disabled = true;
  const box = passwordCaptchaBox();
  const captchaToken = await captchaForButton(box, btn);
  if (captchaToken === null) {
    showToast('Please complete the security check below.', 5000, 'warn');
    return;
  }
  try {
    const body = { current: $('cpw-current').value, password: $('cpw-new').value, confirm: $('cpw-confirm').value };
    if (captchaToken) body.captchaToken = captchaToken;
    const s = await api('auth', 'change-password', body);
    updateSession(s);
    closeModal($('client-pw-modal'));
  } catch (err) {
    if (err.code === 'network') showToast('❌ Auth service unavailable — refresh and retry', 5000, 'error');
    else if (!err.shown) {
      const text = err.message || 'An error occurred';
      showToast(text, 5000, text.startsWith('⚠️') ? 'warn' : 'error');
    }
  } finally {
    if (captchaToken) resetCaptcha(box);
    btn.disabled = false;
  }
}

// ---- set-up -------------------------------------------------------------------------------------------------

function onRefusal(err) {
  if (err.code === 'identity_changed') kovaCheckIdentity();
  else if (err.code === 'tab_blocked') {
    if (holding) kovaBlockSecondTab();
  } else if (err.code === 'session_conflict') {
    apiGet('session')
      .then((s) => showConflict(s))
      .catch(() => {});
  } else if (err.code === 'session_expired') reloadToSignin({ text: err.message, ms: 4500 });
}

export function initSessionGuard() {
  onGuardRefusal(onRefusal);
  onSessionEffect(onSessionEffectHandler);
  if (typeof BroadcastChannel === 'function') {
    try {
      channel = new BroadcastChannel('kova_tab_v1');
      channel.onmessage = onChannelMessage;
    } catch {
      channel = null; // the server's lease alone decides
    }
  }
  window.addEventListener('pagehide', () => kovaReleaseTab());
  window.addEventListener('focus', () => {
    if (getSession().user) kovaCheckIdentity();
  });
  onSession((s) => {
    if (!s.user) SESSION.stop();
  });

  $('tab-block-close')?.addEventListener('click', () => window.close());
  $('tab-block-retry')?.addEventListener('click', () => location.reload());
  $('identity-reload')?.addEventListener('click', () => location.reload());
  $('sc-force')?.addEventListener('click', () => forceClaim());
  $('sc-cancel')?.addEventListener('click', () => {
    closeModal($('session-conflict-modal'));
    doLogout();
  });
  $('sw-continue')?.addEventListener('click', () =>
    SESSION.keepAlive().catch((err) => {
      if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
    }),
  );
  $('sw-signout')?.addEventListener('click', () => {
    hideWarn();
    doLogout();
  });
  $('cpw-form')?.addEventListener('submit', (e) => {
    e.preventDefault();
    submitClientPwChange();
  });
  $('cpw-cancel')?.addEventListener('click', () => closeModal($('client-pw-modal')));
  $('cpw-new')?.addEventListener('input', (e) => meter(e.target.value));
}
