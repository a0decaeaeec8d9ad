// A QR code drawn as one SVG path from the encoder's module matrix: no markup from a string.
import QRCode from 'qrcode';

export function QrCode(p: { text: string; label: string; size?: number }) {
  const matrix = QRCode.create(p.text, { errorCorrectionLevel: 'M' }).modules;
  const n = matrix.size;
  const quiet = 4;
  let d = '';
  for (let y = 0; y < n; y++)
    for (let x = 0; x < n; x++) if (matrix.get(y, x)) d += `M${x + quiet} ${y + quiet}h1v1h-1z`;
  const side = n + 2 * quiet;
  return (
    <svg role="img" aria-label={p.label} class="qr-code" viewBox={`0 0 ${side} ${side}`} width={p.size ?? 240} height={p.size ?? 240} shape-rendering="crispEdges">
      <rect width={side} height={side} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
