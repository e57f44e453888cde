// Management › Vendor Master.
import { initMaster } from './master.js';

export function init(container) {
  return initMaster(container, 'vendor');
}
