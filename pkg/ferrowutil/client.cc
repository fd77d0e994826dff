/*
 * Keeps one connection behind a mutex: Current runs the connector when no client is held, and the
 * other methods close, replace or drop that client under the same lock. EventsService locks only
 * through Current, because mu_ is not recursive.
 */
#include "pkg/ferrowutil/client.h"

#include "services/ferrow/events/v1/events.ferrow.pb.h"

namespace hullbay::ferrowutil {

Client::~Client() {
  std::lock_guard l(mu_);
  if (client_) client_->Close();
}

Result<std::shared_ptr<ferrow::Client>> Client::Current() {
  std::lock_guard l(mu_);
  if (!client_) client_ = HB_TRY(connector_());
  return client_;
}

Result<std::unique_ptr<services::events::ferrow::v1::FERROWEventsService>> Client::EventsService() {
  auto c = HB_TRY(Current());
  return services::events::ferrow::v1::NewFERROWEventsClient(std::move(c));
}

Result<void> Client::Reconnect() {
  std::lock_guard l(mu_);
  if (!connector_) return Fail(Error::New("unable to reconnect to hullbay, no connector available"));
  if (closed_) return Fail(Error::New("client is closed"));
  if (client_) client_->Close();
  client_ = HB_TRY(connector_());
  return Ok();
}

void Client::Release() {
  std::lock_guard l(mu_);
  if (client_) client_->Close();
  // Without the reset, Current would keep handing out the closed client instead of connecting
  // again.
  client_.reset();
}

Result<void> Client::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  if (client_) client_->Close();
  return Ok();
}

}  // namespace hullbay::ferrowutil
