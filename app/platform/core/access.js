// The one gate that decides whether a page may be opened: the sidebar hides what it refuses, and
// nav() and every keyboard shortcut ask it before showing a page.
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

// -> { allowed, message }: message is the refusal the user is shown.
// agentMode and modules take part once the role tables and module gates are in place.
export function pageAllowed(role, agentMode, modules, page) {
  if (page === 'clients' && isClientRole(role)) return refuse('⚠️ Admin access required');
  if ((page === 'users' || page === 'opsdash') && !isAdminRole(role)) return refuse('⚠️ Admin access required');
  if (page === 'audittrail' && isClientRole(role)) return refuse('⚠️ Firm access required');
  return ALLOWED;
}

// The gate for the identity in force now.
export function pageAllowedNow(page) {
  const s = getSession();
  return pageAllowed(s.role || '', !!s.agentMode, s.modules || {}, page);
}

// The page a role lands on after sign-in.
export function roleHome(role) {
  if (role === 'admin' || role === 'super_admin' || role === 'superuser') return 'clients';
  if (role === 'return_preparer' || role === 'auditor') return 'compliance';
  if (role === 'client' || role === 'client_agent') return 'clienthome';
  return 'dashboard';
}
