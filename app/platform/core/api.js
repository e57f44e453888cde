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

// Calls on one channel (e.g. the invoice recalculation) are numbered; an answer that arrives after
// a newer call on the same channel was sent describes a state the page has moved past and is dropped.
const channels = new Map();

async function request(method, url, body, opts = {}) {
  const headers = { 'X-Kovira-Request': '1', Accept: 'application/json' };
  let seq = 0;
  const channel = opts.channel;
  if (channel) {
    seq = (channels.get(channel) || 0) + 1;
    channels.set(channel, seq);
    headers['X-Kovira-Seq'] = String(seq);
  }
  const init = { method, headers, credentials: 'same-origin' };
  if (method !== 'GET') {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body ?? {});
  }
  const stale = () => channel && channels.get(channel) !== seq;

  let res;
  try {
    res = await fetch(url, init);
  } catch (err) {
    if (stale()) return null;
    throw new ApiError((err && err.message) || 'Network error', 'network', 0, null, false);
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (stale()) return null;

  const effects = data && Array.isArray(data.effects) ? data.effects : [];
  // A confirm effect that was accepted repeats the call; its answer is the one the caller gets.
  const outcome = await runEffects(effects);
  if (outcome && 'repeated' in outcome) return outcome.repeated;

  if (!res.ok || (data && data.error)) {
    const e = (data && data.error) || {};
    throw new ApiError(e.message || `HTTP ${res.status}`, e.code || `http_${res.status}`, res.status, data, effects.length > 0);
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
