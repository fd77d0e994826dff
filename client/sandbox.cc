// The sandbox handle over the sandbox store and the controllers.
#include "client/sandbox.h"

#include "client/client.h"
#include "client/impl.h"

namespace hullbay::client {

NewSandboxOpts WithSandboxRuntime(std::string name, std::optional<anykind::Any> options) {
  return [name, options](const Context&, Client&, sandbox::Sandbox& s) -> Result<void> {
    s.Runtime = {name, options};
    return Ok();
  };
}
NewSandboxOpts WithSandboxSpec(anykind::Any spec) {
  return [spec](const Context&, Client&, sandbox::Sandbox& s) -> Result<void> {
    s.Spec = spec;
    return Ok();
  };
}
NewSandboxOpts WithSandboxLabels(std::map<std::string, std::string> labels) {
  return [labels](const Context&, Client&, sandbox::Sandbox& s) -> Result<void> {
    for (const auto& [k, v] : labels) s.Labels[k] = v;
    return Ok();
  };
}
NewSandboxOpts WithSandboxer(std::string sandboxer) {
  return [sandboxer](const Context&, Client&, sandbox::Sandbox& s) -> Result<void> {
    s.Sandboxer = sandboxer;
    return Ok();
  };
}

namespace {

class sandboxClient final : public Sandbox {
 public:
  sandboxClient(std::shared_ptr<Client> c, sandbox::Sandbox md) : client_(std::move(c)), metadata_(std::move(md)) {}

  std::string ID() const override { return metadata_.ID; }
  sandbox::Sandbox Metadata() const override { return metadata_; }

  Result<std::map<std::string, std::string>> Labels(const Context& ctx) override {
    auto store = HB_TRY(client_->SandboxStore());
    auto s = HB_TRY(store->Get(ctx, metadata_.ID));
    return s.Labels;
  }

  Result<std::shared_ptr<Container>> NewContainer(const Context& ctx, const std::string& id,
                                                  const std::vector<NewContainerOpts>& opts) override {
    auto all = opts;
    all.push_back(WithSandbox(metadata_.ID));
    return client_->NewContainer(ctx, id, all);
  }

  Result<void> Start(const Context& ctx) override {
    auto ctrl = HB_TRY(client_->SandboxController(metadata_.Sandboxer));
    HB_TRY(ctrl->Start(ctx, metadata_.ID));
    return Ok();
  }

  Result<void> Stop(const Context& ctx) override {
    auto ctrl = HB_TRY(client_->SandboxController(metadata_.Sandboxer));
    return ctrl->Stop(ctx, metadata_.ID);
  }

  Result<ExitQueue> Wait(const Context& ctx) override {
    return detail::ExitInBackground([ctx, c = client_, id = metadata_.ID, sandboxer = metadata_.Sandboxer] {
      auto ctrl = c->SandboxController(sandboxer);
      if (!ctrl) return ExitStatus::Failed(ctrl.error());
      auto st = (*ctrl)->Wait(ctx, id);
      if (!st) return ExitStatus::Failed(st.error());
      return ExitStatus(st->ExitStatus, st->ExitedAt);
    });
  }

  Result<void> Shutdown(const Context& ctx) override {
    auto ctrl = HB_TRY(client_->SandboxController(metadata_.Sandboxer));
    if (auto r = ctrl->Shutdown(ctx, metadata_.ID); !r && !faultset::IsNotFound(r.error())) {
      return Fail(Wrap(r.error(), "failed to shutdown sandbox"));
    }
    auto store = HB_TRY(client_->SandboxStore());
    if (auto r = store->Delete(ctx, metadata_.ID); !r && !faultset::IsNotFound(r.error())) {
      return Fail(Wrap(r.error(), "failed to delete sandbox from store"));
    }
    return Ok();
  }

 private:
  const std::shared_ptr<Client> client_;
  const sandbox::Sandbox metadata_;
};

}  // namespace

Result<std::shared_ptr<Sandbox>> Client::NewSandbox(const Context& ctx, const std::string& id,
                                                    const std::vector<NewSandboxOpts>& opts) {
  if (id.empty()) return Fail(Error::New("sandbox ID must be specified"));
  auto [sandboxer, err] = DefaultSandboxer(ctx);
  if (err) return Fail(Wrap(err, "failed to get default sandboxer"));
  sandbox::Sandbox rec;
  rec.ID = id;
  rec.CreatedAt = Timestamp::Now();
  rec.UpdatedAt = Timestamp::Now();
  rec.Sandboxer = sandboxer;
  for (const auto& o : opts) HB_CHECK(o(ctx, *this, rec));
  auto store = HB_TRY(SandboxStore());
  auto stored = HB_TRY(store->Create(ctx, rec));
  // The controller that later calls go to, named after the options ran:
  // creating in another one would leave this sandbox unreachable.
  auto created = [&]() -> Result<void> {
    auto ctrl = HB_TRY(SandboxController(rec.Sandboxer));
    return ctrl->Create(ctx, rec);
  }();
  if (!created) return Fail(Wrapf(created.error(), "failed to create sandbox with {} sandboxer", rec.Sandboxer));
  return std::shared_ptr<Sandbox>(std::make_shared<sandboxClient>(shared_from_this(), std::move(stored)));
}

Result<std::shared_ptr<Sandbox>> Client::LoadSandbox(const Context& ctx, const std::string& id) {
  auto store = HB_TRY(SandboxStore());
  auto rec = HB_TRY(store->Get(ctx, id));
  return std::shared_ptr<Sandbox>(std::make_shared<sandboxClient>(shared_from_this(), std::move(rec)));
}

}  // namespace hullbay::client
