// The page's entry: the state and the listeners on the document, then the start sequence.
import './style.css';
import { boot } from './auth.js';
import * as later from './later.js';
import { on_avatar_file } from './me.js';
import { on_click, on_input, on_key_down, on_submit, spawn } from './shell.js';

const TICK_MS = 1000;

document.addEventListener('click', on_click);
document.addEventListener('pointerdown', later.on_pull_down);
document.addEventListener('pointermove', later.on_pull_move, { passive: false });
document.addEventListener('pointerup', later.on_pull_end);
document.addEventListener('pointercancel', later.on_pull_end);
document.addEventListener('change', (event) => {
  const el = event.target;
  if (el instanceof HTMLInputElement && el.name === 'avatarFile') spawn(() => on_avatar_file(el));
});
document.addEventListener('submit', on_submit);
document.addEventListener('input', on_input);
document.addEventListener('keydown', on_key_down);
setInterval(later.tick, TICK_MS);
document.addEventListener('DOMContentLoaded', () => spawn(boot));
