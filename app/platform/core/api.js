// The one way the page talks to the server: POST /api/<module>/<action> with a JSON body.
// Every answer's `effects` are shown before the caller sees the answer, errors included.
import { runEffects } from './effects.js';

export class ApiError extends Error {
  constructor(message, code, status, data, shown) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
    this.data = data;
    // The server's own effects already told the user about it.
    this.shown = !!shown;
  }
}

// This page load's tab, and the identity epoch of the session it was drawn for: every request names both, so
// the server can hold the tab to its lease and refuse a page whose identity was replaced in another tab.
export const pageTab =
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : 't' + Date.now().toString(36) + Math.random().toString(36).slice(2);
let identity = null;

export function getIdentity() {
  return identity;
}

export function setIdentity(epoch) {
  if (typeof epoch === 'number' && Number.isFinite(epoch)) identity = epoch;
}

// The headers that name this tab and its identity.
export function pageHeaders() {
  const h = { 'X-Kovira-Tab': pageTab };
  if (identity !== null) h['X-Kovira-Identity'] = String(identity);
  return h;
}

// Refusals of the session guard ("tab_blocked", "identity_changed", "session_conflict", "session_expired")
// go to its handler once the caller has been told.
const GUARD_CODES = new Set(['tab_blocked', 'identity_changed', 'session_conflict', 'session_expired']);
let guardHandler = null;

export function onGuardRefusal(fn) {
  guardHandler = fn;
}

// Calls on one channel (e.g. the invoice recalculation) are numbered; an answer that arrives after
// a newer call on the same channel was sent describes a state the page has moved past and is dropped.
const channels = new Map();

async function request(method, url, body, opts = {}) {
  const headers = { 'X-Kovira-Request': '1', Accept: 'application/json', ...pageHeaders() };
  let seq = 0;
  const channel = opts.channel;
  if (channel) {
    seq = (channels.get(channel) || 0) + 1;
    channels.set(channel, seq);
    headers['X-Kovira-Seq'] = String(seq);
  }
  const init = { method, headers, credentials: 'same-origin' };
  // A limit on the wait (sign-out must end even with the network down).
  let limitTimer = null;
  if (opts.timeoutMs > 0 && typeof AbortController === 'function') {
    const ctl = new AbortController();
    init.signal = ctl.signal;
    limitTimer = setTimeout(() => ctl.abort(), opts.timeoutMs);
  }
  if (method !== 'GET') {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body ?? {});
  }
  const stale = () => channel && channels.get(channel) !== seq;

  let res;
  let data = null;
  try {
    try {
      res = await fetch(url, init);
    } catch (err) {
      if (stale()) return null;
      throw new ApiError((err && err.message) || 'Network error', 'network', 0, null, false);
    }
    try {
      data = await res.json();
    } catch {
      data = null;
    }
  } finally {
    clearTimeout(limitTimer);
  }
  if (stale()) return null;
  // An answer to this tab's own sign-in or sign-out carries the identity the page now belongs to.
  if (url.startsWith('/api/auth/') && data && typeof data.identity === 'number') setIdentity(data.identity);

  const effects = data && Array.isArray(data.effects) ? data.effects : [];
  // A confirm effect that was accepted repeats the call; its answer is the one the caller gets.
  const outcome = await runEffects(effects);
  if (outcome && 'repeated' in outcome) return outcome.repeated;

  if (!res.ok || (data && data.error)) {
    const e = (data && data.error) || {};
    const err = new ApiError(e.message || `HTTP ${res.status}`, e.code || `http_${res.status}`, res.status, data, effects.length > 0);
    if (GUARD_CODES.has(err.code) && guardHandler) {
      // The guard tells the user what happened; the caller need not.
      err.shown = true;
      try {
        guardHandler(err);
      } catch (hookErr) {
        console.error(hookErr);
      }
    }
    throw err;
  }
  return data;
}

// -> the answer's JSON; null when a newer call on the same `opts.channel` superseded this one.
export function api(module, action, body = {}, opts = {}) {
  return request('POST', `/api/${module}/${action}`, body, opts);
}

// Read-only lookups: GET /api/<path>.
export function apiGet(path, opts = {}) {
  return request('GET', `/api/${path}`, undefined, opts);
}
