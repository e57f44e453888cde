// Downloads answered by the server (the CSV template, the single-invoice workbook): the file is saved
// under the server's name and the answer's effects are shown.
import { runEffects } from '/platform/core/effects.js';
import { showToast } from '/platform/core/toast.js';

function fileNameOf(res, fallback) {
  const cd = res.headers.get('Content-Disposition') || '';
  const star = /filename\*=UTF-8''([^;]+)/i.exec(cd);
  if (star) {
    try {
      return decodeURIComponent(star[1]);
    } catch {
      // fall through to the plain name
    }
  }
  const plain = /filename="([^"]*)"/i.exec(cd);
  return plain ? plain[1] : fallback;
}

function effectsOf(res) {
  const raw = res.headers.get('X-Kovira-Effects');
  if (!raw) return [];
  try {
    const list = JSON.parse(decodeURIComponent(raw));
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

// GET or POST a download action; the file is saved under the server's name. Refusals and notices
// come as the server's effects. -> true when a file was saved.
export async function download(method, route, body, fallbackName) {
  const init = { method, credentials: 'same-origin', headers: { 'X-Kovira-Request': '1' } };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body ?? {});
  }
  let res;
  try {
    res = await fetch('/api/' + route, init);
  } catch (err) {
    showToast('❌ ' + ((err && err.message) || 'Network error'), 6000, 'error');
    return false;
  }
  if (!res.ok) {
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    const effects = data && Array.isArray(data.effects) ? data.effects : [];
    if (effects.length) await runEffects(effects);
    else showToast('❌ ' + ((data && data.error && data.error.message) || 'HTTP ' + res.status), 6000, 'error');
    return false;
  }
  const blob = await res.blob();
  saveBlob(blob, fileNameOf(res, fallbackName));
  await runEffects(effectsOf(res));
  return true;
}
