// What the server said about this browser session (GET /api/session), kept for the page's gates.
// Identity is decided by the server on every call; this copy only decides what the page shows.

const listeners = new Set();

let session = {
  version: '',
  signInAvailable: false,
  user: null,
  agentMode: false,
  auditMode: false,
  role: '',
  home: 'dashboard',
  theme: 'dark',
  modules: {},
};

export function getSession() {
  return session;
}

// Merges what is known now and tells the subscribers (sidebar, user chip, ...).
export function updateSession(patch) {
  session = { ...session, ...patch };
  if (!session.modules || typeof session.modules !== 'object') session.modules = {};
  for (const fn of listeners) fn(session);
  return session;
}

export function onSession(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}
