// Inline icons on a 24 x 24 view box, hidden from assistive technology. Line icons share one
// stroke style; a few are filled.
import { escape_html } from './util.js';

function line(paths, size = 22, width = 1.8) {
  return (
    `<svg class="icon" width="${escape_html(size)}" height="${escape_html(size)}" viewBox="0 0 24 24" fill="none" ` +
    `stroke="currentColor" stroke-width="${escape_html(width)}" stroke-linecap="round" ` +
    `stroke-linejoin="round" aria-hidden="true" focusable="false">${paths}</svg>`
  );
}

function filled(paths, size = 22, colour = 'currentColor') {
  return (
    `<svg class="icon" width="${escape_html(size)}" height="${escape_html(size)}" viewBox="0 0 24 24" fill="${escape_html(colour)}" ` +
    `aria-hidden="true" focusable="false">${paths}</svg>`
  );
}

export const icon_refresh = () =>
  line('<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>');
export const icon_bell = () =>
  line('<path d="M6 16V11a6 6 0 1 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>');
export const icon_back = () => line('<path d="M15 5l-7 7 7 7"/>');
export const icon_chevron_down = () => line('<path d="M6 9l6 6 6-6"/>', 18);
export const icon_chevron_right = () => line('<path d="M9 6l6 6-6 6"/>', 18);
export const icon_check = () => line('<path d="M5 12.5l4.5 4.5L19 7.5"/>', 18);
export const icon_bolt = () => filled('<path d="M13 2L4.5 13.5H11L10 22l8.5-11.5H12z"/>');
export const icon_power = () =>
  line('<path d="M12 3v8"/><path d="M6.3 6.8a8 8 0 1 0 11.4 0"/>', 28, 2.1);
export const icon_sparkle = () =>
  filled('<path d="M12 2l2.2 7.8L22 12l-7.8 2.2L12 22l-2.2-7.8L2 12l7.8-2.2z"/>', 18, '#2E5AA8');

const TAB_ICONS = {
  home: {
    line: line('<path d="M4 10.5L12 4l8 6.5V20h-5.5v-5.5h-5V20H4z"/>'),
    fill: filled('<path d="M12 3.2l8.8 7.1V21h-6.8v-5.6h-4V21H3.2V10.3z"/>'),
  },
  sub: {
    line: line('<rect x="3.5" y="5" width="17" height="14" rx="3"/><path d="M3.5 10h17"/>'),
    fill: filled(
      '<path d="M6.5 4h11A3.5 3.5 0 0 1 21 7.5V9H3V7.5A3.5 3.5 0 0 1 6.5 4z' +
        'M3 11h18v5.5a3.5 3.5 0 0 1-3.5 3.5h-11A3.5 3.5 0 0 1 3 16.5z"/>',
    ),
  },
  dyn: {
    line: line('<path d="M3 12h4l3-7 4 14 3-7h4"/>'),
  },
  me: {
    line: line('<circle cx="12" cy="8.5" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>'),
    fill: filled('<circle cx="12" cy="8.5" r="4.5"/><path d="M4 21a8 8 0 0 1 16 0z"/>'),
  },
};

/// The icon of a tab: filled while it is the current one (the activity tab has one form).
export function tab_icon(tab, on) {
  const set = TAB_ICONS[tab];
  return on && set.fill ? set.fill : set.line;
}
