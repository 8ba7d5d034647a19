#pragma once

// Hands the stream transport what it asks of start-up and supervision (the
// shutdown test, readiness and the listener reports of its RTSP listener),
// of the application runner, the tray notifications, input and the voice
// companion. Its other neighbour entries (browser bridge, clipboard) keep
// their stand-alone behaviour until they are wired here too.
void wire_stream_transport();
