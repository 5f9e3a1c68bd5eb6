// The page's own two images, drawn here so that the build needs no image tools: each pixel's
// colour comes from a small shape function, sampled 4 x 4 times for smooth edges.
import { crc32, deflateSync } from 'node:zlib';

const SAMPLES = 4;

function hex(c) {
  return [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
}

// `shade(x, y)` gives [r, g, b, a] (a in 0..1) for a point in pixel units, or null for clear.
function draw(width, height, shade) {
  const px = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const c = shade(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES);
          if (!c) continue;
          r += c[0] * c[3]; g += c[1] * c[3]; b += c[2] * c[3]; a += c[3];
        }
      }
      const o = (y * width + x) * 4;
      if (a > 0) {
        px[o] = Math.round(r / a); px[o + 1] = Math.round(g / a); px[o + 2] = Math.round(b / a);
      }
      px[o + 3] = Math.round((a / (SAMPLES * SAMPLES)) * 255);
    }
  }
  return px;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

/// An 8-bit RGBA PNG file of the pixels.
export function encode_png(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bits per channel
  ihdr[9] = 6; // RGBA
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function inside_rounded_square(x, y, size, radius) {
  const cx = Math.min(Math.max(x, radius), size - radius);
  const cy = Math.min(Math.max(y, radius), size - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
}

/// The logo: a rounded accent square with a white ring and a white dot, 128 x 128.
export function brand_png() {
  const size = 128;
  const top = hex('#3f72c9');
  const bottom = hex('#2e5aa8');
  const px = draw(size, size, (x, y) => {
    if (!inside_rounded_square(x, y, size, 30)) return null;
    const d = Math.hypot(x - size / 2, y - size / 2);
    if ((d >= 30 && d <= 40) || d <= 12) return [255, 255, 255, 1];
    const t = y / size;
    return [0, 1, 2].map((i) => Math.round(top[i] + (bottom[i] - top[i]) * t)).concat(1);
  });
  return encode_png(size, size, px);
}

/// The default avatar: a head and shoulders on a soft accent disc, 200 x 200.
export function avatar_png() {
  const size = 200;
  const field = hex('#e8eef8');
  const figure = hex('#9fb3d9');
  const px = draw(size, size, (x, y) => {
    const c = size / 2;
    if (Math.hypot(x - c, y - c) > c) return null;
    const head = Math.hypot(x - c, y - 78) <= 34;
    const shoulders = ((x - c) / 62) ** 2 + ((y - 178) / 58) ** 2 <= 1;
    return (head || shoulders ? figure : field).concat(1);
  });
  return encode_png(size, size, px);
}
