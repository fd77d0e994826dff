// Sample records shared by the plexa benchmarks: a pod and one of its
// containers as a container runtime describes them to plug-ins.
#pragma once

#include <string>

#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::bench {

namespace v1 = ::plexa::pkg::api::v1alpha1;

// IDs, name, namespace and 10 labels.
inline void FillPod(v1::PodSandbox* pod) {
  pod->set_id("2c5d3b0c9a8e4f6d8e7b1a2c3d4e5f60718293a4b5c6d7e8f9012345678901ab");
  pod->set_name("web-frontend-7d9f8c6b5-x2k4p");
  pod->set_uid("3f2a1b0c-9d8e-4f7a-b6c5-d4e3f2a1b0c9");
  pod->set_namespace_("production");
  for (int i = 0; i < 10; ++i) {
    (*pod->mutable_labels())["app.kubernetes.io/label-" + std::to_string(i)] = "value-" + std::to_string(i);
  }
}

// IDs, name and 10 labels of a container of `pod`.
inline void FillContainer(const v1::PodSandbox& pod, v1::Container* c) {
  c->set_id("9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0");
  c->set_pod_sandbox_id(pod.id());
  c->set_name("nginx");
  for (int i = 0; i < 10; ++i) {
    (*c->mutable_labels())["io.kubernetes.container.label-" + std::to_string(i)] = "v" + std::to_string(i);
  }
}

// 12 environment variables of a container.
inline void AddEnv(v1::Container* c) {
  for (int i = 0; i < 12; ++i) c->add_env("VARIABLE_" + std::to_string(i) + "=some-value-of-the-variable");
}

}  // namespace hullbay::plexa::bench
