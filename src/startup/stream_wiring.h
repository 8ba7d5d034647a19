#pragma once

// Hands the stream transport what it asks of start-up and supervision: the
// shutdown test, readiness and the listener reports of its RTSP listener.
void wire_stream_transport();
