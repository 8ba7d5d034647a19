#pragma once
// Who may use the host: the paired clients of the pairing protocol and the
// accounts of the users database (account pairing, browser streaming).

#include "confighttp/web_exchange.h"

namespace confighttp {

  void getClients(response_ptr response, request_ptr request);
  void unpairClient(response_ptr response, request_ptr request);
  void unpairAllClients(response_ptr response, request_ptr request);

  void getUsers(response_ptr response, request_ptr request);
  void addUser(response_ptr response, request_ptr request);
  void deleteUser(response_ptr response, request_ptr request);

}  // namespace confighttp
