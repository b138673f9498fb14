document.addEventListener('contextmenu', function (e) {
  e.preventDefault();
  var t = e.target;
  if (t && t.tagName === 'IMG' && t.currentSrc) {
    parent.postMessage({ __kestroImg: 1, src: t.currentSrc, x: e.clientX, y: e.clientY }, '*');
  }
}, true);
function kestroLink(n) {
  for (; n && n.nodeType === 1; n = n.parentNode) {
    if ((n.tagName === 'A' || n.tagName === 'AREA') && n.hasAttribute('href')) return n;
  }
  return null;
}
function kestroFollow(e) {
  var a = kestroLink(e.target);
  if (!a) return;
  e.preventDefault();
  if (e.type === 'auxclick' && e.button !== 1) return;
  if (a.getAttribute('href').charAt(0) === '#') return;
  parent.postMessage({ __kestroLink: 1, href: a.href, text: a.textContent || '' }, '*');
}
document.addEventListener('click', kestroFollow, true);
document.addEventListener('auxclick', kestroFollow, true);
var kestroShown = '';
function kestroHover(e) {
  var a = e.type === 'mouseover' ? kestroLink(e.target) : null;
  var href = a ? a.href : '';
  if (href === kestroShown) return;
  kestroShown = href;
  parent.postMessage({ __kestroHover: 1, href: href }, '*');
}
document.addEventListener('mouseover', kestroHover, true);
document.addEventListener('focusin', function (e) {
  kestroHover({ type: 'mouseover', target: e.target });
}, true);
document.documentElement.addEventListener('mouseleave', kestroHover);
