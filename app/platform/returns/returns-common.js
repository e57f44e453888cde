// What the two return pages share: the period list and saving a file the server wrote.
import { h } from '/vendor/preact/preact.module.js';
import htm from '/vendor/htm/htm.module.js';
import { saveBlob } from '/platform/sales/billing-files.js';

const html = htm.bind(h);

export function periodPicker(id, periods, value, onPick) {
  return html`<label class="ret-period">Period
    <select id=${id} value=${value} onChange=${(e) => onPick(e.currentTarget.value)}>
      ${periods.map((p) => html`<option value=${p.key}>${p.label}</option>`)}
    </select></label>`;
}

// The server's bytes, saved under the server's name.
export function saveText(name, text) {
  saveBlob(new Blob([text], { type: 'application/json' }), name);
}
