// Which requirements apply to an image: the narrowest scope that names
// it.
#include "oci/image_name.h"
#include "policy/policy.h"

namespace ctrimg::transfer::policy {

std::string ScopedRequirements::ScopeName() const {
  // An empty scope can mean docker's default or the global one; docker_default tells them apart.
  if (!scope.empty()) return scope;
  return docker_default ? "transports.docker \"\"" : "default";
}

Result<ScopedRequirements> ForImage(const Policy& policy, std::string_view full_reference) {
  ASSIGN_OR_RETURN(ImageName name, ParseImageReference(full_reference));
  std::vector<std::string> candidates;
  const std::string repository = name.Repository();
  if (!name.digest.empty()) candidates.push_back(repository + "@" + name.digest);
  if (!name.tag.empty()) candidates.push_back(repository + ":" + name.tag);
  // A path longer than the domain still holds a slash, so rfind finds one.
  for (std::string path = repository; path.size() > name.domain.size(); path.resize(path.rfind('/'))) {
    candidates.push_back(path);
  }
  candidates.push_back(name.domain);
  // Wildcards are about the host's domain; its port is no part of it.
  if (!name.domain.starts_with('[')) {
    const std::string_view host = std::string_view(name.domain).substr(0, name.domain.find(':'));
    for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
      candidates.push_back("*" + std::string(host.substr(dot)));
    }
  }
  ScopedRequirements out;
  for (const std::string& c : candidates) {
    if (auto it = policy.docker.find(c); it != policy.docker.end()) {
      out.scope = c;
      out.requirements = it->second;
      return out;
    }
  }
  // Docker's default comes before the global one and replaces it.
  if (auto it = policy.docker.find(""); it != policy.docker.end()) {
    out.docker_default = true;
    out.requirements = it->second;
  } else if (policy.default_requirements) {
    out.requirements = *policy.default_requirements;
  }
  return out;
}

}  // namespace ctrimg::transfer::policy
