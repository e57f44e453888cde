// How a role is shown on the user chip: icon, label and colour of its badge, from the server's role
// table (the session summary's `roleConfig`).
import { getSession } from './session.js';

const ADMIN = { label: 'Admin', colour: '#E8842B', icon: '👑', home: 'clients', description: '' };

// The configuration of the role in force; before the server has said, the admin configuration (which is
// also what a role without an entry is shown with).
export function roleConfig() {
  const cfg = getSession().roleConfig;
  return cfg && typeof cfg === 'object' && cfg.label ? { ...ADMIN, ...cfg } : ADMIN;
}
