// The page's entry: the listeners on the document, then the start sequence.
import './style.css';
import { spawn } from './frame.js';
import {
  boot,
  on_change,
  on_click,
  on_input,
  on_key_down,
  on_pull_down,
  on_pull_end,
  on_pull_move,
  on_submit,
  tick,
} from './shell.js';

const TICK_MS = 1000;

document.addEventListener('click', on_click);
document.addEventListener('pointerdown', on_pull_down);
document.addEventListener('pointermove', on_pull_move, { passive: false });
document.addEventListener('pointerup', on_pull_end);
document.addEventListener('pointercancel', on_pull_end);
document.addEventListener('change', on_change);
document.addEventListener('submit', on_submit);
document.addEventListener('input', on_input);
document.addEventListener('keydown', on_key_down);
setInterval(tick, TICK_MS);
document.addEventListener('DOMContentLoaded', () => spawn(boot));
