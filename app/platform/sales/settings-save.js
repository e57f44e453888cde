// Ctrl+S on the settings page saves the panel in front of the user. Panels of this folder register
// their save here; the settings page has one save, which asks the active panel's.
import { kbdRegisterPageSave } from '/platform/core/keyboard.js';
import { showToast } from '/platform/core/toast.js';
import { linkStylesheet } from '/platform/core/dom.js';

const savers = new Map();

function activePanel() {
  return document.querySelector('#page-settings .spanel.active')?.id || null;
}

async function saveActivePanel() {
  const fn = savers.get(activePanel());
  if (!fn) {
    showToast('Nothing to save on this screen', 2200);
    return false;
  }
  return (await fn()) === true;
}

// fn() resolves true only when the save succeeded.
export function registerPanelSave(panelId, fn) {
  savers.set(panelId, fn);
  kbdRegisterPageSave('settings', saveActivePanel);
}

// The styles of this folder's panels, linked once (no inline styles under the page's policy).
export function ensureSettingsStyles() {
  linkStylesheet('kova-sales-settings-css', '/platform/sales/settings-panels.css');
}
