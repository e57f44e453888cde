// The application frame's generated parts: the sidebar and one container per page, both from the
// page catalogue, the settings page and the user chip. What the identity in force may see (hidden pages,
// modules, a frozen account) comes from the server's session summary.
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useRef, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { isAdminRole, pageAllowed } from './access.js';
import { PAGES, SECTIONS, SETTINGS_PANELS, SIDEBAR, notAvailableText, plainLabel } from './catalogue.js';
import { nav, navTab, navToggleGroup } from './nav.js';
import { roleConfig } from './roles.js';
import { _kovaSwallowed } from './errors.js';
import { getSession, onSession } from './session.js';

const html = htm.bind(h);

function useSession() {
  const [s, setS] = useState(getSession());
  useEffect(() => onSession(setS), []);
  return s;
}

function allowedFor(s, page) {
  return pageAllowed(s, page).allowed;
}

function NavItem({ item, sub }) {
  const page = item.page || item.id;
  const open = (e) => {
    if (item.tab) navTab(page, item.tab, e.currentTarget);
    else nav(page, e.currentTarget);
  };
  return html`
    <button type="button" id=${'nav-' + item.id} class=${sub ? 'nav-item nav-sub' : 'nav-item'}
            data-page=${page} data-action=${`nav('${page}')`} onClick=${open}>
      ${sub ? null : html`<span class="nav-icon" aria-hidden="true" title=${item.label}>${item.icon}</span>`}
      <span class="nav-label">${item.label}</span>
      ${item.badge ? html`<span class="nav-badge">${item.badge}</span>` : null}
    </button>
  `;
}

function NavGroup({ group, session }) {
  const items = allowedFor(session, group.group) ? group.items.filter((i) => allowedFor(session, i.id)) : [];
  if (!items.length) return null;
  return html`
    <div class="nav-group" id=${'navgrp-' + group.group}>
      <button type="button" class="nav-item nav-group-head" aria-expanded="false"
              data-action=${`navToggleGroup('${group.group}')`}
              onClick=${(e) => navToggleGroup(group.group, e.currentTarget)}>
        <span class="nav-icon" aria-hidden="true" title=${group.label}>${group.icon}</span>
        <span class="nav-label">${group.label}</span>
        <span class="nav-caret" aria-hidden="true">▸</span>
      </button>
      <div class="nav-group-items">
        ${items.map((i) => html`<${NavItem} key=${i.id} item=${i} sub=${true} />`)}
      </div>
    </div>
  `;
}

function Sidebar() {
  const s = useSession();
  return html`
    ${SECTIONS.map((section) => {
      const entries = SIDEBAR.filter((e) => e.section === section).filter((e) =>
        e.group
          ? allowedFor(s, e.group) && e.items.some((i) => allowedFor(s, i.id))
          : allowedFor(s, e.id) && allowedFor(s, e.page || e.id),
      );
      if (!entries.length) return null;
      return html`
        <div class="nav-section" key=${section}>
          <div class="nav-section-title">${section}</div>
          ${entries.map((e) =>
            e.group ? html`<${NavGroup} key=${e.group} group=${e} session=${s} />` : html`<${NavItem} key=${e.id} item=${e} />`,
          )}
        </div>
      `;
    })}
  `;
}

function NotAvailable({ label }) {
  return html`
    <div class="page-head"><h1 class="page-title">${plainLabel(label)}</h1></div>
    <div class="not-available"><p>${notAvailableText(label)}</p></div>
  `;
}

let showSettingsPanel = null;

// Opens a settings panel ("spanel-security", ...) once the settings page is on screen.
export function settingsOpenPanel(id) {
  if (showSettingsPanel) showSettingsPanel(id);
}

// Client roles keep only these panels; the rest say what they are for.
const CLIENT_PANELS = ['spanel-security', 'spanel-business', 'spanel-integrations', 'spanel-cc'];
const ADMIN_ONLY_TEXT = '⚠️ This setting is for admin use only';
const USERS_ONLY_TEXT = '⚠️ User management is for admins only';

function panelOpen(s, panel) {
  if (panel.openTo === 'admins') return isAdminRole(s.role) && !s.agentMode && allowedFor(s, 'users');
  if (s.isClientRole) return CLIENT_PANELS.includes(panel.id);
  return true;
}

function refusedPanelText(panel) {
  return panel.openTo === 'admins' ? USERS_ONLY_TEXT : ADMIN_ONLY_TEXT;
}

// A panel built by modules: each fills its own box once; the boxes keep the listed order.
function PanelModules({ panel }) {
  const host = useRef(null);
  useEffect(() => {
    for (const m of panel.modules) {
      const box = document.createElement('div');
      box.className = 'spanel-module';
      host.current.appendChild(box);
      import(m)
        .then((mod) => mod.mountPanel(box, panel.id))
        .catch((err) => _kovaSwallowed('panel/' + panel.id, err));
    }
  }, []);
  return html`<div class="spanel-body" ref=${host}></div>`;
}

function SettingsPage() {
  const s = useSession();
  const panels = SETTINGS_PANELS.filter((p) => panelOpen(s, p));
  // A client opens on its security panel.
  const first = s.isClientRole ? 'spanel-security' : panels[0]?.id;
  const [active, setActive] = useState(first);
  const [refused, setRefused] = useState(null);
  useEffect(() => {
    showSettingsPanel = (id) => {
      const panel = SETTINGS_PANELS.find((p) => p.id === id);
      if (panel && !panelOpen(getSession(), panel)) {
        setRefused(refusedPanelText(panel));
        return;
      }
      setRefused(null);
      setActive(id);
    };
    return () => {
      showSettingsPanel = null;
    };
  }, []);
  useEffect(() => setActive(first), [s.role, s.isClientRole, s.agentMode]);
  const current = panels.find((p) => p.id === active) ? active : panels[0]?.id;
  return html`
    <div class="page-head"><h1 class="page-title">Settings</h1></div>
    <div class="settings">
      <div class="settings-tabs" role="tablist">
        ${panels.map(
          (p) => html`
            <button type="button" role="tab" key=${p.id} data-panel=${p.id}
                    class=${'settings-tab' + (p.id === current ? ' active' : '')}
                    aria-selected=${p.id === current ? 'true' : 'false'}
                    onClick=${() => {
                      setRefused(null);
                      setActive(p.id);
                    }}>${p.label}</button>
          `,
        )}
      </div>
      <div class="settings-panels">
        ${refused ? html`<p class="spanel-refused" id="spanel-refused">${refused}</p>` : null}
        ${panels.map(
          (p) => html`
            <section id=${p.id} key=${p.id} role="tabpanel" class=${'spanel' + (p.id === current ? ' active' : '')}>
              <h2 class="spanel-title">${p.label}</h2>
              ${p.modules
                ? html`<${PanelModules} panel=${p} />`
                : html`<p class="not-available">${notAvailableText(p.label)}</p>`}
            </section>
          `,
        )}
      </div>
    </div>
  `;
}

function UserChip() {
  const s = useSession();
  const u = s.user;
  if (!u) return null;
  const name = u.name || u.email || '';
  const cfg = roleConfig();
  const accOn = !(s.modules && s.modules.accounting === false);
  return html`
    <span class="uc-avatar" aria-hidden="true">${(name.trim()[0] || '?').toUpperCase()}</span>
    <span class="uc-text">
      <span class="uc-name">${name}</span>
      <span class="uc-sub" id="uc-sub">${u.email || ''}${s.isClientRole
        ? html` · Acc:<span class=${accOn ? 'uc-acc' : 'uc-acc uc-acc-off'}>${accOn ? 'ON' : 'OFF'}</span>`
        : null}</span>
      <a href="#settings" class="uc-biz" onClick=${(e) => {
        e.preventDefault();
        if (nav('settings')) settingsOpenPanel('spanel-business');
      }}>${s.businessName || '🏢 Business Profile'}</a>
    </span>
    <span class="uc-role" style=${{ color: cfg.colour, borderColor: cfg.colour }}>${cfg.icon} ${cfg.label.toUpperCase()}</span>
  `;
}

export const FROZEN_TEXT =
  '🔒 This account is FROZEN — read-only. You can view and export, but changes can’t be saved. Contact your advisor to unfreeze.';

// The sticky banner of a frozen account, at the top of the application.
function renderFrozenBanner(s) {
  let bar = document.getElementById('frozen-banner');
  if (!s.user || !s.frozen) {
    bar?.remove();
    return;
  }
  if (bar) return;
  const content = document.querySelector('#app .content');
  if (!content) return;
  bar = document.createElement('div');
  bar.id = 'frozen-banner';
  bar.className = 'frozen-banner';
  bar.setAttribute('role', 'status');
  bar.textContent = FROZEN_TEXT;
  content.insertBefore(bar, content.firstChild);
}

// Pages hidden for the identity in force are only hidden, never removed: the next login gets them back.
// Module gates: without multiple registrations the registration selectors and labels of documents are
// hidden (marked data-gate="multigst"); what was entered is kept.
function applyGates(s) {
  const hidden = new Set(Array.isArray(s.hidden) ? s.hidden : []);
  for (const p of PAGES) {
    const section = document.getElementById('page-' + p.id);
    if (section) section.classList.toggle('page-gated', hidden.has(p.id));
  }
  const settingsBtn = document.getElementById('nav-settings');
  if (settingsBtn) settingsBtn.hidden = hidden.has('settings');
  const modules = s.modules || {};
  document.body.classList.toggle('gate-no-multigst', modules.multigst !== true);
  document.body.classList.toggle('gate-frozen', !!(s.user && s.frozen));
  renderFrozenBanner(s);
}

export function renderFrame() {
  const sidebar = document.getElementById('sidebar-nav');
  if (sidebar) render(html`<${Sidebar} />`, sidebar);

  const main = document.getElementById('main-content');
  if (main && !main.querySelector('.page')) {
    for (const p of PAGES) {
      const section = document.createElement('section');
      section.id = 'page-' + p.id;
      section.className = 'page';
      section.setAttribute('aria-label', plainLabel(p.label));
      main.appendChild(section);
      if (p.id === 'settings') render(html`<${SettingsPage} />`, section);
      else if (!p.module) render(html`<${NotAvailable} label=${p.label} />`, section);
    }
  }

  const chip = document.getElementById('user-chip');
  if (chip) render(html`<${UserChip} />`, chip);

  if (!gatesWatched) {
    gatesWatched = true;
    onSession(applyGates);
  }
  applyGates(getSession());
}

let gatesWatched = false;
