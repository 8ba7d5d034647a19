#pragma once

// Hands the stream transport what it asks of start-up and supervision (the
// shutdown test, readiness and the listener reports of its RTSP listener),
// of the application runner, the tray notifications, input, the voice
// companion and the browser bridge. Its clipboard entries keep their
// stand-alone behaviour until they are wired here too.
void wire_stream_transport();

// Hands the subsystems below the stream what they ask of its session table:
// display matching keeps the display while a launch waits or a stream runs.
void wire_stream_answers();
