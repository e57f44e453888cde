// Management › Customer Master.
import { initMaster } from './master.js';

export function init(container) {
  return initMaster(container, 'customer');
}
