// A stand-in for the web app's overlay page: it speaks the same protocol with the shell, holds
// no call, and answers every call start with a message that voice calls are not here yet.
(function () {
  'use strict';
  var nrv = window.__NRV__;
  var invoke = nrv ? nrv.core.invoke : null;
  var listen = nrv ? nrv.event.listen : null;
  var card = document.getElementById('card');
  var bubble = document.getElementById('bubble');
  var mute = document.getElementById('mute');
  var end = document.getElementById('end');
  var muted = false;
  var UNAVAILABLE = 'Voice calls arrive with the next web update. Nothing is listening yet.';

  function publish(phase, error) {
    card.hidden = phase === 'idle';
    bubble.hidden = !error;
    bubble.textContent = error || '';
    mute.disabled = phase !== 'live';
    var snapshot = { phase: phase, muted: muted, agentSpeaking: false };
    if (error) {
      snapshot.error = error;
    }
    if (invoke) {
      invoke('voice_overlay_publish', { snapshot: snapshot }).catch(function () {});
    }
  }

  function onCommand(command) {
    if (command === 'start') {
      publish('connecting');
      setTimeout(function () { publish('error', UNAVAILABLE); }, 700);
    } else if (command === 'end') {
      publish('idle');
    } else if (command === 'toggle-mute') {
      muted = !muted;
    }
  }

  end.addEventListener('click', function () { publish('idle'); });
  mute.addEventListener('click', function () { muted = !muted; });

  if (listen) {
    listen('voice-overlay://command', function (event) { onCommand(event.payload); })
      .then(function () { return invoke('voice_overlay_ready'); })
      .catch(function () {});
  }
})();
