document.addEventListener('contextmenu', function (e) {
  e.preventDefault();
  var t = e.target;
  if (t && t.tagName === 'IMG' && t.currentSrc) {
    parent.postMessage({ __kestroImg: 1, src: t.currentSrc, x: e.clientX, y: e.clientY }, '*');
  }
}, true);
