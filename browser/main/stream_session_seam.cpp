// The stream session on "/wt" is not served yet: until it is, the route
// answers like a path the web client lacks.
#include "main/routes.h"

namespace quillmere {

  void transport(const std::shared_ptr<gateway> &, const exchange_ptr &exchange) {
    serve_web_client(*exchange);
  }

}  // namespace quillmere
