// The one gate that decides whether a page may be opened: the sidebar hides what it refuses, and
// nav() and every keyboard shortcut ask it before showing a page. What is hidden comes from the server's
// session summary (`hidden`), which refuses the same pages' actions itself.
import { getSession } from './session.js';

export const CLIENT_ROLES = ['client', 'client_a', 'client_b', 'client_agent'];
export const ADMIN_ROLES = ['admin', 'super_admin', 'superuser'];

export function isClientRole(role) {
  return CLIENT_ROLES.includes(role);
}

export function isAdminRole(role) {
  return ADMIN_ROLES.includes(role);
}

const ALLOWED = Object.freeze({ allowed: true, message: null });
const refuse = (message) => ({ allowed: false, message });

const NOT_ENABLED = '⚠️ Accounting is not enabled for this account — ask your advisor to turn it on.';

function refusalFor(s, page) {
  if (page === 'clients' || page === 'users' || page === 'opsdash') return '⚠️ Admin access required';
  if (page === 'audittrail') return '⚠️ Firm access required';
  if (page === 'accounts' && s.isClientRole && s.modules && s.modules.accounting === false) return NOT_ENABLED;
  return '⚠️ This page is not available for your role';
}

// -> { allowed, message }: message is the refusal the user is shown. `s` is a session summary.
export function pageAllowed(s, page) {
  const hidden = Array.isArray(s.hidden) ? s.hidden : [];
  if (hidden.includes(page)) return refuse(refusalFor(s, page));
  return ALLOWED;
}

// The gate for the identity in force now.
export function pageAllowedNow(page) {
  return pageAllowed(getSession(), page);
}

// Whether a gated item (a page, a tab such as "itc-tab", a section such as "agent-grants") is shown now.
export function itemShown(id) {
  return pageAllowedNow(id).allowed;
}

// The page a role lands on after sign-in: the server's word for the identity in force.
export function roleHome(role) {
  const s = getSession();
  if (s.user && s.role === role && s.roleConfig && s.roleConfig.home) return s.roleConfig.home;
  if (role === 'admin' || role === 'super_admin' || role === 'superuser') return 'clients';
  if (role === 'return_preparer' || role === 'auditor') return 'compliance';
  if (role === 'client' || role === 'client_agent') return 'clienthome';
  return 'dashboard';
}
