// How a role is shown on the user chip: icon, label and colour of its badge.

const ADMIN = { label: 'Admin', colour: '#E8842B', icon: '👑' };

const ROLE_CONFIG = {
  super_admin: { label: 'Super Admin', colour: '#E8842B', icon: '👑' },
  admin: ADMIN,
  return_preparer: { label: 'Return Preparer', colour: '#3b82f6', icon: '📋' },
  client: { label: 'Client — Billing', colour: '#a855f7', icon: '🧾' },
  auditor: { label: 'Auditor', colour: '#6366f1', icon: '🔎' },
  client_agent: { label: 'Client Agent', colour: '#0369a1', icon: '🤝' },
  superuser: ADMIN,
  assistant: { ...ADMIN, label: 'Data Entry' },
  ops: { ...ADMIN, label: 'Data Entry' },
  filer: { ...ADMIN, label: 'Senior Filer' },
  ca: { ...ADMIN, label: 'Senior Filer' },
};

// A role with no entry is shown with the admin configuration.
export function roleConfig(role) {
  return ROLE_CONFIG[role] || ADMIN;
}
