// The offline page's one action: Try again returns to the address the page was put in for.
(function () {
  'use strict';
  var target = new URLSearchParams(window.location.search).get('retry');
  document.getElementById('retry').addEventListener('click', function () {
    if (target !== null && /^https?:\/\//.test(target)) {
      window.location.href = target;
    }
  });
})();
