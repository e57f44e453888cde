// The security log in the settings security panel: the newest 50 entries and the CSV export, for the
// practice's staff (clients never see the practice's log).
import { h, render } from '/vendor/preact/preact.module.js';
import { useEffect, useState } from '/vendor/preact/hooks.module.js';
import htm from '/vendor/htm/htm.module.js';
import { pageAllowed } from './access.js';
import { api } from './api.js';
import { getSession, onSession } from './session.js';
import { download } from '/platform/sales/billing-files.js';

const html = htm.bind(h);

function SecLog() {
  const [state, setState] = useState({ loading: true, entries: [], total: 0, error: '' });
  const load = async () => {
    setState((st) => ({ ...st, loading: true, error: '' }));
    try {
      const r = await api('sec', 'log', {});
      setState({ loading: false, entries: Array.isArray(r.entries) ? r.entries : [], total: r.total || 0, error: '' });
    } catch (err) {
      setState({ loading: false, entries: [], total: 0, error: err.message || 'Could not load the security log' });
    }
  };
  useEffect(() => {
    load();
  }, []);
  return html`
    <div class="sf-card" id="seclog">
      <h3 class="sf-title">🛡️ Security Audit Log</h3>
      <div class="seclog-bar">
        <button type="button" class="btn" id="seclog-refresh" onClick=${load}>↻ Refresh</button>
        <button type="button" class="btn" id="seclog-export"
                onClick=${() => download('POST', 'sec/log-csv', {}, 'audit_log.csv')}>📥 Export CSV</button>
        <span class="seclog-count">${state.loading ? 'Loading…' : `Showing ${state.entries.length} of ${state.total}`}</span>
      </div>
      ${state.error ? html`<p class="not-available">${state.error}</p>` : null}
      ${!state.loading && !state.error && !state.entries.length ? html`<p class="not-available">No security events yet.</p>` : null}
      ${state.entries.length
        ? html`<table class="seclog-table" id="seclog-table">
            <thead><tr><th>Time</th><th>User</th><th>Role</th><th>Action</th><th>Details</th></tr></thead>
            <tbody>
              ${state.entries.map(
                (e, i) => html`<tr key=${i}>
                  <td>${e.ts ? new Date(e.ts).toLocaleString('en-IN') : ''}</td>
                  <td>${e.user}</td><td>${e.role}</td><td>${e.action}</td>
                  <td class="seclog-details">${JSON.stringify(e.details ?? {})}</td>
                </tr>`,
              )}
            </tbody>
          </table>`
        : null}
    </div>
  `;
}

// The panel is built once per page load, maybe before anyone signs in or while a client is signed in: it is
// drawn again whenever the identity in force changes, for staff only and with the log read afresh.
export function mountPanel(container) {
  let shownFor = null;
  const paint = (s) => {
    // Staff with a Settings page: the others are refused the log by the server as well.
    const key = s.user && !s.isClientRole && pageAllowed(s, 'settings').allowed ? [s.user.email, s.role].join('|') : '';
    if (key === shownFor) return;
    shownFor = key;
    render(null, container);
    if (key) render(html`<${SecLog} key=${key} />`, container);
  };
  paint(getSession());
  onSession(paint);
}
