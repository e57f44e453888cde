// The page catalogue: every page of the platform, its sidebar place and when it is initialised.
//
// A page is built by pointing `module` at its ES module (for example '/platform/sales/billing.js').
// That module exports `init(container, pageId)`; nav() imports it on the first visit (or on every
// visit for the pages in EVERY_VISIT) and calls init 100 ms after the page is shown. A page without
// a module shows a plain "not available" note.

export const SECTIONS = ['Overview', 'Data Capture', 'GST Processing', 'Statutory', 'Management'];

// Sidebar entries in display order. `page` is the page an entry opens; `tab` names a tab inside it.
// Group entries (`group`) open a sub-list instead of a page.
export const SIDEBAR = [
  { section: 'Overview', id: 'clienthome', label: 'Home', icon: '🏠' },
  { section: 'Overview', id: 'dashboard', label: 'Dashboard', icon: '📊' },
  { section: 'Overview', id: 'workflow', label: 'GST Workflow', icon: '🔄' },
  { section: 'Overview', id: 'erp', label: 'Error Resolution', icon: '🛠️' },
  { section: 'Overview', id: 'gstr1preview', label: 'GSTR-1 Preview', icon: '📋' },
  { section: 'Overview', id: 'onboarding', label: 'Client Onboarding', icon: '🧭' },

  { section: 'Data Capture', id: 'billing', label: 'Sales Invoices', icon: '🧾' },
  { section: 'Data Capture', id: 'purchaseinvoice', label: 'Purchase Invoices', icon: '🛒' },
  { section: 'Data Capture', id: 'purchaseorders', label: 'Purchase Orders', icon: '📦' },
  { section: 'Data Capture', id: 'challan', label: 'Delivery Challan', icon: '🚚' },
  { section: 'Data Capture', id: 'ewaybill', label: 'E-Way Bill', icon: '🛣️', badge: 'NIC' },
  {
    section: 'Data Capture', group: 'dn', label: 'Debit Notes', icon: '➖',
    items: [
      { id: 'debitnotes', label: 'Sales Debit Note' },
      { id: 'purchasedn', label: 'Purchase Debit Note' },
    ],
  },
  {
    section: 'Data Capture', group: 'cn', label: 'Credit Notes', icon: '➕',
    items: [
      { id: 'creditnotes', label: 'Sales Credit Note' },
      { id: 'purchasecn', label: 'Purchase Credit Note' },
    ],
  },
  { section: 'Data Capture', id: 'ocr', label: 'OCR Scanner', icon: '📷' },
  { section: 'Data Capture', id: 'bridge', label: 'Data Bridge', icon: '🔗' },

  { section: 'GST Processing', id: 'gstliab', label: 'GST Liability', icon: '💰' },
  { section: 'GST Processing', id: 'gstr3b', label: 'GSTR-3B & Challan', icon: '💳' },
  { section: 'GST Processing', id: 'ims', label: 'IMS Dashboard', icon: '📥' },
  { section: 'GST Processing', id: 'itc', label: 'ITC Reconciliation', icon: '🔍' },
  { section: 'GST Processing', id: 'validation', label: 'AI Validation', icon: '🤖' },
  { section: 'GST Processing', id: 'filing', label: 'GST Filing', icon: '📤' },

  { section: 'Statutory', id: 'tds', page: 'accounts', tab: 'tds', label: 'TDS', icon: '🏛️' },

  { section: 'Management', id: 'customers', label: 'Customer Master', icon: '👥' },
  { section: 'Management', id: 'vendors', label: 'Vendor Master', icon: '🏭' },
  { section: 'Management', id: 'clients', label: 'Client Master', icon: '🗂️' },
  { section: 'Management', id: 'users', label: 'Users & Roles', icon: '🔐' },
  { section: 'Management', id: 'compliance', label: 'Compliance', icon: '✅' },
  { section: 'Management', id: 'opsdash', label: 'Client Status', icon: '📈' },
  { section: 'Management', id: 'booksaudit', label: 'Books Audit Trail', icon: '📒' },
  { section: 'Management', id: 'audittrail', label: 'Audit Trail', icon: '🛡️' },
  { section: 'Management', id: 'stock', label: 'Stock', icon: '🏷️' },
  { section: 'Management', id: 'accounts', label: 'Accounts', icon: '📚' },
  { section: 'Management', id: 'reports', label: 'Reports', icon: '📑' },
];

// Every page that has a container "page-<id>". `label` is what the page is called to the user.
export const PAGES = [
  { id: 'clienthome', label: 'Home' },
  { id: 'dashboard', label: 'Dashboard' },
  { id: 'workflow', label: 'GST Workflow' },
  { id: 'erp', label: 'Error Resolution' },
  { id: 'gstr1preview', label: 'GSTR-1 Preview', module: '/platform/returns/gstr1.js' },
  { id: 'onboarding', label: 'Client Onboarding' },
  { id: 'billing', label: 'Sales Invoices', module: '/platform/sales/billing.js' },
  { id: 'purchaseinvoice', label: 'Purchase Invoices', module: '/platform/purchases/bill.js' },
  { id: 'purchaseorders', label: 'Purchase Orders', module: '/platform/purchases/po.js' },
  { id: 'challan', label: 'Delivery Challan' },
  { id: 'ewaybill', label: 'E-Way Bill' },
  { id: 'debitnotes', label: 'Sales Debit Note', module: '/platform/notes/notes.js' },
  { id: 'purchasedn', label: 'Purchase Debit Note', module: '/platform/notes/notes.js' },
  { id: 'creditnotes', label: 'Sales Credit Note', module: '/platform/notes/notes.js' },
  { id: 'purchasecn', label: 'Purchase Credit Note', module: '/platform/notes/notes.js' },
  { id: 'gstliab', label: 'GST Liability' },
  { id: 'gstr3b', label: 'GSTR-3B & Challan', module: '/platform/returns/gstr3b.js' },
  { id: 'ims', label: 'IMS Dashboard' },
  { id: 'itc', label: 'ITC Reconciliation' },
  { id: 'customers', label: 'Customer Master', module: '/platform/parties/customers.js' },
  { id: 'vendors', label: 'Vendor Master', module: '/platform/parties/vendors.js' },
  { id: 'clients', label: 'Client Master' },
  { id: 'users', label: 'Users & Roles', module: '/platform/practice/clientaccess.js' },
  { id: 'compliance', label: 'Compliance' },
  { id: 'opsdash', label: 'Client Status' },
  { id: 'booksaudit', label: 'Books Audit Trail' },
  { id: 'audittrail', label: 'Audit Trail', module: '/platform/practice/audittrail.js' },
  { id: 'stock', label: 'Stock', module: '/platform/stock/stock.js' },
  { id: 'accounts', label: 'Accounts', module: '/platform/books/accounts.js' },
  { id: 'reports', label: 'Reports' },
  { id: 'settings', label: 'Settings' },
  { id: 'mis', label: 'Ask your books' },
  { id: 'recurring', label: 'Recurring Invoices' },
  { id: 'ocr', label: 'OCR Scanner' },
  { id: 'bridge', label: 'Data Bridge' },
  { id: 'validation', label: 'AI Validation' },
  { id: 'filing', label: 'GST Filing' },
];

// Pages whose initialiser runs on every visit (their forms re-read what may have changed elsewhere).
export const EVERY_VISIT = ['settings', 'users', 'billing', 'compliance', 'opsdash'];

// Settings panels. `openTo`: 'all' (everyone who sees settings), 'staff', 'admins'. `modules` build the
// panel: each exports mountPanel(container, panelId) and fills its own box, in the order listed.
export const SETTINGS_PANELS = [
  { id: 'spanel-business', label: '🏢 Business Profile', openTo: 'all', modules: ['/platform/sales/profile.js'] },
  { id: 'spanel-integrations', label: '🎨 Brand & Invoice', openTo: 'all', modules: ['/platform/sales/brand.js'] },
  { id: 'spanel-security', label: '🔐 Security', openTo: 'all', modules: ['/platform/core/seclog.js', '/platform/core/history.js'] },
  { id: 'spanel-cc', label: '🏷️ Dimensions & Segments', openTo: 'all' },
  { id: 'spanel-notifications', label: '📧 Notifications', openTo: 'staff' },
  { id: 'spanel-emailconfig', label: '✉️ Email Config', openTo: 'staff' },
  { id: 'spanel-db', label: '☁️ Cloud Sync & Backup', openTo: 'staff', modules: ['/platform/core/history.js'] },
  { id: 'spanel-ai', label: '🤖 AI Config', openTo: 'staff' },
  { id: 'spanel-gsp', label: '📑 GSP / GSTN', openTo: 'staff' },
  { id: 'spanel-syshealth', label: '🩺 System Health', openTo: 'staff' },
  { id: 'spanel-users', label: '👥 Users & Roles', openTo: 'admins' },
];

const byId = new Map(PAGES.map((p) => [p.id, p]));
export function pageById(id) {
  return byId.get(id) || null;
}

// "🏢 Business Profile" -> "Business Profile": the words without the leading icon.
export function plainLabel(label) {
  return String(label).replace(/^[^\p{L}\p{N}]+/u, '').trim();
}

export function notAvailableText(label) {
  return `${plainLabel(label)} is not available in this version yet.`;
}
