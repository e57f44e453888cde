// Light and dark themes: dark is the default, light mode is the class "light-mode" on <html>.
// The choice is cached in localStorage so the first paint of the next load already has it; the
// server keeps the stored copy and the session answer's theme wins once it arrives.
import { api } from './api.js';
import { _kovaSwallowed } from './errors.js';
import { showToast } from './toast.js';

const KEY = 'kova_theme';

function readCached() {
  try {
    return localStorage.getItem(KEY) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

let mode = readCached();
let saving = Promise.resolve();

export function themeMode() {
  return mode;
}

export function applyTheme() {
  document.documentElement.classList.toggle('light-mode', mode === 'light');
  const btn = document.getElementById('btn-theme');
  if (btn) btn.textContent = mode === 'light' ? '☀️' : '🌙';
  document.querySelector('meta[name="theme-color"]')?.setAttribute('content', mode === 'light' ? '#f5f6fa' : '#080a0f');
}

// Takes a theme without telling anyone (the session answer at start).
export function setThemeMode(next) {
  mode = next === 'light' ? 'light' : 'dark';
  try {
    localStorage.setItem(KEY, mode);
  } catch {
    // A browser that refuses storage still gets the theme from the server on the next load.
  }
  applyTheme();
}

export function toggleThemeMode() {
  setThemeMode(mode === 'light' ? 'dark' : 'light');
  const theme = mode;
  // One request at a time, so the server ends with the last choice.
  saving = saving.then(() => api('prefs', 'theme', { theme }).catch((err) => _kovaSwallowed('theme', err)));
  showToast(mode === 'light' ? '☀️ Light mode' : '🌙 Dark mode', 2000);
  return saving;
}

applyTheme();
