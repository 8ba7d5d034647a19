#pragma once

// Hands the stream transport what it asks of start-up and supervision: the
// shutdown test, readiness and the listener reports of its RTSP listener.
// Its other neighbour entries (voice companion, clipboard) keep their
// stand-alone behaviour until they are wired here too.
void wire_stream_transport();
