// Navigation between pages, the back stack and the one Escape handler of the page.
import { pageAllowedNow } from './access.js';
import { EVERY_VISIT, pageById } from './catalogue.js';
import { isShown, isTypingTarget } from './dom.js';
import { _kovaSwallowed } from './errors.js';
import { closeModal, isDismissable, topModal } from './modal.js';
import { showToast } from './toast.js';
import { applyAutoTooltips } from './tooltips.js';

const MAX_BACK = 20;

const state = {
  current: null,
  backStack: [],
  goingBack: false,
  initialised: new Set(),
};

// Initialisers registered by page modules at run time; otherwise the catalogue's module is loaded.
const pageInits = new Map();
const leaveHooks = [];
const enterHooks = [];
const escBeforeBack = [];
const escAfterBack = [];
const tabRequests = new Map();

export function registerPageInit(page, fn) {
  pageInits.set(page, fn);
}
// fn(prevPage, nextPage) when a page is left; fn(page) after a page is shown.
export function onNavLeave(fn) {
  leaveHooks.push(fn);
}
export function onNavEnter(fn) {
  enterHooks.push(fn);
}
// Steps of "go up one level" owned by a page: `before` runs ahead of the back-button rule (a
// workspace stepping out of a drill-down), `after` behind it (returning to where a drill started).
// A step returns true when it handled the key.
export function addEscStep(when, fn) {
  (when === 'before' ? escBeforeBack : escAfterBack).push(fn);
}

// A page opened on one of its tabs (the TDS item opens the accounts page on its TDS tab). The page
// takes the request when it initialises.
export function takeTabRequest(page) {
  const tab = tabRequests.get(page) || null;
  tabRequests.delete(page);
  return tab;
}

export function currentPage() {
  return state.current;
}

export function navBackStack() {
  return state.backStack.slice();
}

export function navResetBackStack() {
  state.backStack.length = 0;
}

export function sidebarToggle() {
  document.getElementById('sidebar')?.classList.toggle('open');
  document.body.classList.toggle('drawer-open', !!document.getElementById('sidebar')?.classList.contains('open'));
}

export function sidebarClose() {
  document.getElementById('sidebar')?.classList.remove('open');
  document.body.classList.remove('drawer-open');
}

export function navToggleGroup(key, el) {
  const group = document.getElementById('navgrp-' + key);
  if (!group) return;
  const open = !group.classList.contains('open');
  group.classList.toggle('open', open);
  const head = el || group.querySelector('.nav-group-head');
  head?.setAttribute('aria-expanded', String(open));
}

function runHooks(list, where, ...args) {
  for (const fn of list) {
    try {
      fn(...args);
    } catch (err) {
      _kovaSwallowed(where, err);
    }
  }
}

async function runInit(page) {
  const container = document.getElementById('page-' + page);
  try {
    let init = pageInits.get(page);
    if (!init) {
      const entry = pageById(page);
      if (entry && entry.module) init = (await import(entry.module)).init;
    }
    if (typeof init === 'function') await init(container, page);
  } catch (err) {
    _kovaSwallowed('init/' + page, err);
  }
}

function highlight(page, el) {
  for (const item of document.querySelectorAll('.nav-item.active')) item.classList.remove('active');
  const item = el && el.classList && el.classList.contains('nav-item') ? el : document.getElementById('nav-' + page);
  if (!item) return;
  item.classList.add('active');
  // Keep the highlighted item visible inside its collapsible group.
  const group = item.closest('.nav-group');
  if (group) group.classList.add('open');
}

// Shows a page. `el` is the sidebar item to highlight (else "nav-" + page). Returns true when shown.
export function nav(page, el) {
  const target = document.getElementById('page-' + page);
  if (!target) {
    console.warn('nav: no page ' + page);
    return false;
  }
  sidebarClose();

  const verdict = pageAllowedNow(page);
  if (!verdict.allowed) {
    showToast(verdict.message, 3000, 'error');
    return false;
  }

  const prev = state.current;
  if (prev && prev !== page) runHooks(leaveHooks, 'nav/leave', prev, page);

  if (!state.goingBack && prev && prev !== page) {
    state.backStack.push(prev);
    if (state.backStack.length > MAX_BACK) state.backStack.shift();
  }

  for (const p of document.querySelectorAll('#main-content > .page.active')) p.classList.remove('active');
  for (const pane of document.querySelectorAll('[id^="acc-pane-"]')) pane.style.display = 'none';
  target.hidden = false;
  target.style.display = '';
  target.classList.add('active');
  highlight(page, el);
  const content = document.getElementById('main-content');
  if (content) content.scrollTop = 0;
  state.current = page;

  runHooks(enterHooks, 'nav/enter', page);

  for (const p of EVERY_VISIT) state.initialised.delete(p);
  if (!state.initialised.has(page)) {
    state.initialised.add(page);
    setTimeout(() => runInit(page), 100);
  }
  setTimeout(() => applyAutoTooltips(document), 200);
  return true;
}

// Opens a page on one of its tabs.
export function navTab(page, tab, el) {
  tabRequests.set(page, tab);
  return nav(page, el);
}

// -> true when a page was popped from the back stack.
export function navBack() {
  const prev = state.backStack.pop();
  if (!prev) return false;
  state.goingBack = true;
  try {
    nav(prev);
  } finally {
    state.goingBack = false;
  }
  return true;
}

const SIGN_OUT_TEXT = /sign(ing)?[\s-]*out|log(ging)?[\s-]*out|logout|signout/i;

function isSignOutControl(el) {
  const action = el.getAttribute('data-action') || '';
  return SIGN_OUT_TEXT.test(el.textContent || '') || /signout|logout/i.test(action);
}

// The most nested visible "← … back" control, never one that signs out.
function deepestBackControl() {
  let best = null;
  let bestDepth = -1;
  for (const el of document.querySelectorAll('button, a, [role="button"], .btn')) {
    const text = (el.textContent || '').trim();
    if (!text.startsWith('←') || !/\bback\b/i.test(text)) continue;
    if (isSignOutControl(el) || !isShown(el)) continue;
    if (el.disabled) continue;
    let depth = 0;
    for (let p = el.parentElement; p; p = p.parentElement) depth++;
    if (depth > bestDepth) {
      best = el;
      bestDepth = depth;
    }
  }
  return best;
}

function runSteps(list) {
  for (const fn of list) {
    try {
      if (fn()) return true;
    } catch (err) {
      _kovaSwallowed('esc', err);
    }
  }
  return false;
}

// Go up one level: a page's own drill-down, a visible back control, a drill origin, the back stack.
export function escGoBack() {
  if (runSteps(escBeforeBack)) return true;
  const back = deepestBackControl();
  if (back) {
    back.click();
    return true;
  }
  if (runSteps(escAfterBack)) return true;
  return navBack();
}

// Party autocomplete lists carry the class "ac-list" and close themselves on Escape.
function autocompleteOpen() {
  return [...document.querySelectorAll('.ac-list')].some(isShown);
}

function onEscape(e) {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  if (autocompleteOpen()) return;
  const modal = topModal();
  if (modal) {
    e.preventDefault();
    if (isDismissable(modal)) closeModal(modal);
    return;
  }
  const focused = document.activeElement;
  if (isTypingTarget(focused) && isShown(focused)) return;
  if (!document.getElementById('app')?.classList.contains('visible')) return;
  if (escGoBack()) e.preventDefault();
}

function onBackdropClick(e) {
  const el = e.target;
  if (!(el instanceof Element) || !el.id || !el.id.endsWith('-modal')) return;
  if (getComputedStyle(el).position !== 'fixed' || !isDismissable(el)) return;
  closeModal(el);
}

let installed = false;
export function navInit() {
  if (installed) return;
  installed = true;
  document.addEventListener('keydown', onEscape);
  document.addEventListener('click', onBackdropClick);
}
