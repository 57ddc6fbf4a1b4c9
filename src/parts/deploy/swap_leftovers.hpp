#pragma once
// What an interrupted swap of a program's bundle left beside its directory, settled by what the program's
// container runs on, as the engine shows it (the table of what a kill leaves is in bundle.hpp).
//
// The bound: once the engine has answered, at most one bundle (up to max_extracted_size) waits beside
// each program directory, so that a deployment needs room for two. What could hold more, and what frees
// it (tests in tests/parts/deploy/interrupted_swap_test.cpp):
// - The agent killed in the mandatory sleep again and again (a crash loop; the advisory comes again, as it
//   is acknowledged only after its deployment): each next deployment puts the running bundle back and
//   removes the killed one before it downloads. (KillsInARowLeaveAtMostOneBundleBesideTheProgramDirectory,
//   AfterAKillInTheWaitTheNextDeploymentNeedsRoomForTwoBundles on a tmpfs of two and a half bundles)
// - An engine that does not answer the inspect, gives no pid, or a container view that cannot be read:
//   nothing is removed (it may be what the container runs on); leftovers wait in `.kept/{id}` until the
//   next deployment whose engine answers, the end of a deployment, or a removal the engine confirms.
//   (OnceTheEngineRemovedTheContainer..., rows "kept by a deployment that could not tell";
//   EachStateAKillLeavesIsSettled, the unknown sight)
// - A container whose view is none of the program's directories (an image that moved the mount, say): its
//   leftovers are kept as for an unknown view. (EachStateAKillLeavesIsSettled, "running on none ...")
// - The old container restarted by the engine during the sleep: it binds the new bundle by its name, and
//   the old one, which nothing runs on any more, goes at the next settling. (EachStateAKillLeavesIsSettled,
//   "after the removal, before deleting")
// - A stopped container, or none: it runs on nothing, so every leftover goes. (the same, "stopped ...")
// - A removed program, or one deployed from an external image: once the engine confirms the container
//   gone, every leftover goes. (OnceTheEngineRemovedTheContainerNothingOfItsBundlesStaysBesideItsDirectory)
// Each step is one rename or the removal of a tree that no running container sees; a kill between any two
// leaves one of the states in bundle.hpp's table, which the next settling recovers
// (EachStateAKillLeavesIsSettled, a row each), and a kill inside a removal leaves part of what was to go
// anyway. The settling itself needs no disk: it only renames and removes.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "parts/deploy/bundle.hpp"
#include "platform/docker_client.hpp"

namespace tarquen::parts::deploy::bundle {

// Before a legacy deployment or a removal does anything else, when something was left: asks the engine
// for the pid of the program's container (none, or 0 for a stopped one: it runs on nothing), looks at
// "{proc_root}/{pid}/root/usr/src/app", its bundle mount as its process sees it, and settles what an
// interrupted swap left by that (ZipManager::settle_interrupted_swap). Logs what it does and what fails,
// and an engine or a view it cannot read; the caller goes on either way.
boost::asio::awaitable<void> settle_interrupted_swap(const ZipManager& manager,
                                                     std::shared_ptr<platform::docker::DockerClient> engine,
                                                     std::string program_id);

// Once the engine has confirmed that the program has no container: nothing of its bundles stays beside
// its directory. Logs a failure.
void drop_leftovers(const ZipManager& manager, const std::string& program_id);

}  // namespace tarquen::parts::deploy::bundle
