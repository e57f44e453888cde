// Start-up of the platform page: theme first, then the frame, then the session decides what shows.
import { applyTheme, setThemeMode, toggleThemeMode } from './theme.js';
import { isClientRole, pageAllowedNow, roleHome } from './access.js';
import { api, apiGet, setIdentity } from './api.js';
import { pageById } from './catalogue.js';
import { connectEvents, kovaSyncBadge, kovaSyncIndicator } from './effects.js';
import { _kovaSwallowed } from './errors.js';
import { renderFrame, settingsOpenPanel } from './frame.js';
import { kbdHelp, kbdInit } from './keyboard.js';
import { nav, navInit, navResetBackStack, sidebarClose, sidebarToggle } from './nav.js';
import { progressInit } from './progress.js';
import { globalRefresh } from './refresh.js';
import { showApp, showScreen } from './screens.js';
import { doLogout, initSessionGuard, kovaClaimTab, sessionAfterLaunch, showClientPasswordChange, showPendingToast } from './sessionguard.js';
import { getSession, onSession, updateSession } from './session.js';
import { afterSignIn, handleRecoveryLink, initSignin, showSignin } from './signin.js';
import { showToast } from './toast.js';
import { tooltipsInit } from './tooltips.js';
import { unsavedInit } from './unsaved.js';
import { startUnsavedWatch } from '/platform/books/journal-tools.js';

let installOffer = null;

function runningInstalled() {
  return (typeof matchMedia === 'function' && matchMedia('(display-mode: standalone)').matches) || navigator.standalone === true;
}

async function installApp() {
  const offer = installOffer;
  if (!offer) return;
  installOffer = null; // an offer can be used once
  try {
    await offer.prompt();
    const choice = await offer.userChoice;
    if (choice && choice.outcome === 'accepted') setHidden('btn-install', true);
  } catch (err) {
    _kovaSwallowed('install', err);
  }
}

// Sign-out clears this page first and reaches the server last; it ends on the sign-in screen either way.
function signOut() {
  return doLogout();
}

// The settings' security panel, with the change-password dialog over it.
function changePassword() {
  // A Return Preparer has no Settings page: the dialog opens over the page in view.
  if (pageAllowedNow('settings').allowed && nav('settings')) settingsOpenPanel('spanel-security');
  showClientPasswordChange();
}

// Controls of the static markup name what they do in data-action; their handlers live here.
const ACTIONS = {
  sidebarToggle,
  sidebarClose,
  globalRefresh,
  toggleThemeMode,
  kbdHelp,
  installApp,
  signOut,
  changePassword,
  openSettings: () => nav('settings'),
  agentPick: () => showToast('Work on a client is not available in this version yet.', 3000),
};

function onActionClick(e) {
  const el = e.target instanceof Element ? e.target.closest('[data-action]') : null;
  if (!el || !el.closest('#app, .screen')) return;
  const name = (el.getAttribute('data-action') || '').replace(/\(.*$/, '').trim();
  const fn = ACTIONS[name];
  if (!fn) return;
  e.preventDefault();
  Promise.resolve()
    .then(() => fn(el))
    .catch((err) => _kovaSwallowed('action/' + name, err));
}

function setHidden(id, hidden) {
  const el = document.getElementById(id);
  if (el) el.hidden = hidden;
}

function updateTopbar(s) {
  const signedIn = !!s.user;
  setHidden('btn-signout', !signedIn);
  setHidden('nav-signout', !signedIn);
  setHidden('user-chip', !signedIn);
  setHidden('nav-changepw', !(signedIn && (isClientRole(s.role) || s.role === 'return_preparer')));
  const ver = document.getElementById('app-version');
  if (ver) ver.textContent = s.version ? 'v' + s.version : '';
}

function homePage(s) {
  const home = s.user ? roleHome(s.role) : s.home;
  return pageById(home) ? home : 'dashboard';
}

// launchApp: a signed-in user first claims the tab (a second tab of the browser stops here), then the frame
// opens on the role's home page with the session window and, if another session holds the books, the
// conflict dialog.
// Where the books' cloud copy stands when the page opens (a reload while changes wait says so at once).
async function showSyncStatus() {
  try {
    const s = await apiGet('sync/status');
    if (!s || (s.state === 'ready' && !(s.pending > 0))) return;
    kovaSyncIndicator(s.state, s.detail);
    kovaSyncBadge(s.state, s.detail, s.pending);
  } catch (err) {
    _kovaSwallowed('main/sync-status', err);
  }
}

async function openFrame(restored = false) {
  const s = getSession();
  if (s.user && !(await kovaClaimTab())) return;
  showApp();
  navResetBackStack();
  nav(homePage(s));
  if (s.user) {
    sessionAfterLaunch(getSession());
    // Entries posted while the backend was away show their red bar on every page, not only the books'.
    startUnsavedWatch();
    showSyncStatus();
    // A sign-in has just read them; a session restored at page load reads them again.
    if (restored && !(getSession().claim && getSession().claim.state === 'conflict')) refreshEntitlement();
  }
}

// The users map and this login's own rights are re-read from the cloud at launch; the gates follow the answer.
// A failure leaves the gates as they were.
async function refreshEntitlement() {
  try {
    await api('users', 'refresh', {});
    const s = await apiGet('session');
    updateSession({ ...s, role: s.role || (s.user && s.user.role) || '' });
  } catch (err) {
    _kovaSwallowed('entitlement', err);
  }
}

function bootFailed(err) {
  const msg = document.getElementById('boot-msg');
  const text = '❌ ' + ((err && err.message) || 'An error occurred');
  if (msg) msg.textContent = text;
  document.getElementById('screen-boot')?.classList.add('failed');
  showToast(text, 6000, 'error');
}

async function boot() {
  applyTheme();
  showScreen('screen-boot');
  renderFrame();
  navInit();
  kbdInit();
  unsavedInit();
  progressInit();
  tooltipsInit();
  document.addEventListener('click', onActionClick);
  onSession(updateTopbar);
  updateTopbar(getSession());
  kovaSyncIndicator('ready');
  initSessionGuard();
  initSignin({ onSignedIn: () => openFrame(false) });

  setHidden('btn-install', true);
  window.addEventListener('beforeinstallprompt', (e) => {
    e.preventDefault();
    installOffer = e;
    if (!runningInstalled()) setHidden('btn-install', false);
  });
  window.addEventListener('appinstalled', () => {
    installOffer = null;
    setHidden('btn-install', true);
    showToast('✅ App installed', 3000, 'success');
  });

  let s;
  try {
    // Start-up clean-ups of the local store run once per page load, before anything reads it.
    await api('session', 'start', {});
    s = await apiGet('session');
  } catch (err) {
    bootFailed(err);
    return;
  }
  setIdentity(s.identity);
  updateSession({ ...s, role: s.role || (s.user && s.user.role) || '' });
  if (s.theme === 'light' || s.theme === 'dark') setThemeMode(s.theme);
  connectEvents();
  showPendingToast();

  if (await handleRecoveryLink()) return;
  if (s.user && s.passwordChange) {
    afterSignIn(s);
    return;
  }
  if (s.signInAvailable && !s.user) {
    showSignin();
    return;
  }
  await openFrame(true);
}

boot().catch((err) => {
  _kovaSwallowed('boot', err);
  bootFailed(err);
});
