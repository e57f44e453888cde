// In-place refresh: re-read the data from the cloud and re-render what is on screen. The page is
// never reloaded.
import { api, apiGet } from './api.js';
import { getSession, updateSession } from './session.js';
import { _kovaSwallowed } from './errors.js';
import { showToast } from './toast.js';

const viewRefreshers = [];

// Screens that show data register how to re-render themselves (client home, dashboard table,
// accounts tab, invoice history, data-health check).
export function onViewRefresh(fn) {
  viewRefreshers.push(fn);
}

export async function dataRefreshCurrentView() {
  for (const fn of viewRefreshers) {
    try {
      await fn();
    } catch (err) {
      _kovaSwallowed('refresh-view', err);
    }
  }
}

let running = false;

export async function globalRefresh() {
  if (running) return false;
  running = true;
  const btn = document.getElementById('btn-refresh');
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = '⏳';
  }
  showToast('🔄 Refreshing data from cloud...', 1500);
  let pulled = false;
  try {
    // The server re-reads the books and the rights; it says whether both were read (its toast names what
    // was not).
    const r = await api('platform', 'refresh', {});
    pulled = !!(r && r.refreshed);
    if (getSession().user) {
      const s = await apiGet('session');
      updateSession({ ...s, role: s.role || (s.user && s.user.role) || '' });
    }
  } catch (err) {
    pulled = false;
    _kovaSwallowed('refresh', err);
    // The local data is kept; the user is told the pull failed rather than that it worked.
    if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
  }
  await dataRefreshCurrentView();
  if (btn) {
    btn.disabled = false;
    btn.textContent = label || '🔁';
  }
  running = false;
  if (pulled) showToast('✅ Data refreshed', 2000, 'success');
  return pulled;
}
