// The log of errors that were caught so the application keeps running. Nothing fails silently:
// every entry goes to the console, and defects (TypeError, ReferenceError) also reach the user.
import { showToast } from './toast.js';

const swallowed = [];

export function _kovaSwallowed(where, err) {
  const msg = (err && (err.message || err.name)) || String(err);
  swallowed.push({ where, msg, at: new Date().toISOString() });
  console.error('[swallowed] ' + where + ' -> ' + msg);
  if (err instanceof TypeError || err instanceof ReferenceError) {
    showToast('Internal error at ' + where + ': ' + msg + ' - something did not happen. Tell support.', 12000, 'error');
  }
}

export function kovaSwallowed() {
  if (swallowed.length === 0) {
    console.log('Nothing failed silently this session.');
    return [];
  }
  console.table(swallowed);
  return swallowed.slice();
}

// A failed action of a page: the server's refusal is told to the user once (unless the answer already showed
// it); anything else is a defect and is logged as one.
export function reportFailure(where, err) {
  if (err && err.name === 'ApiError') {
    if (!err.shown) showToast('❌ ' + (err.message || 'An error occurred'), 6000, 'error');
    return;
  }
  _kovaSwallowed(where, err);
}
