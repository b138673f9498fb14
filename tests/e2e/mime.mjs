// A small MIME reader for checking what the program sent: the tree of parts with their headers
// and decoded bodies (base64 and quoted-printable).

function splitHead(buf) {
  const text = buf.toString('latin1');
  const m = /\r?\n\r?\n/.exec(text);
  const end = m ? m.index : text.length;
  const headText = text.slice(0, end).replace(/\r?\n[ \t]+/g, ' ');
  const headers = {};
  for (const line of headText.split(/\r?\n/)) {
    const c = line.indexOf(':');
    if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
  }
  return { headers, body: buf.subarray(m ? end + m[0].length : buf.length) };
}

function param(value, name) {
  const m = new RegExp(`;\\s*${name}\\s*=\\s*(?:"([^"]*)"|([^;\\s]+))`, 'i').exec(value ?? '');
  return m ? (m[1] ?? m[2]) : '';
}

function decode(body, encoding) {
  const enc = (encoding ?? '').toLowerCase();
  if (enc === 'base64') return Buffer.from(body.toString('latin1').replace(/\s+/g, ''), 'base64');
  if (enc === 'quoted-printable') {
    const text = body.toString('latin1').replace(/=\r?\n/g, '');
    return Buffer.from(text.replace(/=([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
  }
  return body;
}

/**
 * Parses a message: { type, headers, parts (multipart) | data (a Buffer, decoded) }. `type` is
 * the lower-cased media type.
 */
export function parseMime(raw) {
  const { headers, body } = splitHead(Buffer.isBuffer(raw) ? raw : Buffer.from(raw));
  const ctype = headers['content-type'] ?? 'text/plain';
  const type = ctype.split(';')[0].trim().toLowerCase();
  if (type.startsWith('multipart/')) {
    const boundary = param(ctype, 'boundary');
    const text = body.toString('latin1');
    const pieces = text.split(new RegExp(`\\r?\\n?--${boundary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    const parts = pieces.slice(1)
      .filter((p) => !p.startsWith('--'))
      .map((p) => parseMime(Buffer.from(p.replace(/^[ \t]*\r?\n/, ''), 'latin1')));
    return { type, headers, parts };
  }
  return { type, headers, data: decode(body, headers['content-transfer-encoding']) };
}

/** Every leaf part, depth first. */
export function leaves(node) {
  return node.parts ? node.parts.flatMap(leaves) : [node];
}

/** A header parameter (filename, boundary…) of a part's header value. */
export { param };
