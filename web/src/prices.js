// Prices as the shop, the checkout and the orders show and count them. Money on the page is
// whole fen: texts from the program ("¥1234.50") are read into fen and fen are written back as
// such texts, never through fractions of a yuan. Pure; imports nothing.

const PERIOD_BILLING = {
  month_price: 'period',
  quarter_price: 'period',
  half_year_price: 'period',
  year_price: 'period',
  two_year_price: 'period',
  three_year_price: 'period',
  onetime_price: 'metered',
};

/// The billing kind of a price key: "period", "metered" or "unknown".
export function billing_of_period(period) {
  return Object.hasOwn(PERIOD_BILLING, period) ? PERIOD_BILLING[period] : 'unknown';
}

/// The fen of a money text ("¥1,234.5" gives 123450): the first run of digits with up to two
/// decimals, thousands separators dropped, any sign ignored. Null without digits, and for an
/// amount too large to be counted exactly.
export function parse_price_cents(text) {
  const m = /(\d+)(?:\.(\d{1,2}))?/.exec(String(text ?? '').replaceAll(',', ''));
  if (!m) return null;
  const fen = BigInt(m[1]) * 100n + BigInt((m[2] ?? '').padEnd(2, '0'));
  return fen <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(fen) : null;
}

/// The money text of an amount in fen: "¥1234.50", "-¥0.05".
export function cents_text(cents) {
  const abs = Math.abs(cents);
  const fen = String(abs % 100).padStart(2, '0');
  return `${cents < 0 ? '-' : ''}¥${Math.trunc(abs / 100)}.${fen}`;
}

/// A money text without a trailing ".00" ("¥30.00" reads "¥30"; "¥30.50" stays).
export function short_amount(amount) {
  const text = String(amount ?? '');
  return text.endsWith('.00') ? text.slice(0, -3) : text;
}
