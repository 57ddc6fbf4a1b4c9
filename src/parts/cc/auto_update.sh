#!/bin/bash
# Tarquen agent updater. The agent writes this file and starts it as a transient systemd unit, so it runs
# outside the agent's process and service: restarting the service at the end does not end the updater.
#
# Until the final rename nothing on the device changes but the lock file and the staged download, so every
# failure before it leaves the installed agent and its service as they were.
#
# The TARQUEN_UPDATER_* variables are for the updater's own tests only. A transient unit starts with the
# service manager's environment, never the agent's, so in production they are unset.

PATH="${TARQUEN_UPDATER_PATH:-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}"
export PATH

AGENT_PATH="${TARQUEN_UPDATER_AGENT_PATH:-/opt/tarquen/agent/agent}"
AGENT_DIR="$(dirname -- "$AGENT_PATH")"
# In the agent's own directory, so that the final replacement is a rename within one file system.
STAGED_AGENT_PATH="$AGENT_DIR/.agent.update.$$"
LOCK_FILE="${TARQUEN_UPDATER_LOCK_FILE:-/run/tarquen-updater.lock}"
LOG_PREFIX="[Tarquen Updater]"
# Filled in by the agent when it writes this file; single quotes keep the address from being expanded.
UPGRADE_CHECK_HOST='{{UPGRADE_CHECK_HOST}}'

log_info() {
    logger -t tarquen-updater -p user.info -- "$LOG_PREFIX $1"
}

log_error() {
    logger -t tarquen-updater -p user.err -- "$LOG_PREFIX $1"
}

# shellcheck disable=SC2317 # run by the EXIT trap
remove_staged_agent() {
    if [ -e "$STAGED_AGENT_PATH" ]; then
        rm -f -- "$STAGED_AGENT_PATH"
    fi
}
trap remove_staged_agent EXIT

# The text after `"key"` on any line, split at "," ":" and "}"; quotes and spaces removed. The service's
# answer is read as text on purpose: the device may have no JSON tool.
extract_value() {
    printf '%s\n' "$1" | awk -F'[,:}]' -v key="\"$2\"" '{
        for (i = 1; i <= NF; i++) {
            if (index($i, key) > 0) print $(i + 1)
        }
    }' | tr -d '" '
}

# The text after the first `"downloadUrl":` of each line up to the first comma followed by a double quote;
# quotes and backslashes (JSON's escaped slashes) removed.
extract_download_url() {
    printf '%s\n' "$1" | awk -v key='"downloadUrl":' '{
        at = index($0, key)
        if (at == 0) next
        rest = substr($0, at + length(key))
        end = index(rest, ",\"")
        if (end > 0) rest = substr(rest, 1, end - 1)
        print rest
    }' | tr -d '\\"'
}

# One updater at a time; the lock lasts as long as this process, however it ends.
if ! exec 9>"$LOCK_FILE"; then
    log_error "Could not open lock file $LOCK_FILE"
    exit 1
fi
if ! flock -n 9; then
    log_info "Another updater already holds the lock. Nothing to do."
    exit 0
fi

log_info "Updater started. Agent path: $AGENT_PATH"

# Leftovers of updaters that were killed before their exit trap ran.
rm -f -- "$AGENT_DIR"/.agent.update.*

ARCHITECTURE_DETECTED="$(dpkg --print-architecture)"
case "$ARCHITECTURE_DETECTED" in
    amd64) ARCHITECTURE_VAL="amd64" ;;
    aarch64 | arm64) ARCHITECTURE_VAL="arm64" ;;
    armhf) ARCHITECTURE_VAL="armv7" ;;
    *)
        log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
        exit 1
        ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
    log_error "Agent binary is missing or not executable at $AGENT_PATH"
    exit 1
fi

log_info "Reading current agent version"
VERSION_OUTPUT="$("$AGENT_PATH" version 2>/dev/null)"
if [ -z "$VERSION_OUTPUT" ]; then
    log_error "Could not determine current agent version"
    exit 1
fi
AGENT_VERSION="$(printf '%s\n' "$VERSION_OUTPUT" | head -n 1 | tr -d '[:space:]')"
AGENT_VARIANT="$(printf '%s\n' "$VERSION_OUTPUT" | grep '^variant:' | awk '{ print $2 }' | tr -d '[:space:]')"
log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

VARIANT_QUERY=""
if [ -n "$AGENT_VARIANT" ]; then
    VARIANT_QUERY="&variant=$(printf '%s' "$AGENT_VARIANT" | sed 's/+/%2B/g')"
fi
CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL$VARIANT_QUERY"
log_info "Checking for update using $CHECK_URL"

# An HTTP error status is an answer here, not a failure; redirects are not followed.
if ! response="$(curl -sS --connect-timeout 15 --max-time 60 "$CHECK_URL" 2>&1)"; then
    log_error "Upgrade check request failed: $response"
    exit 1
fi
log_info "Upgrade check response: $response"

HAS_LATEST="$(extract_value "$response" hasLatest)"
DOWNLOAD_URL="$(extract_download_url "$response")"
LATEST_VERSION="$(extract_value "$response" latestVersion)"
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$DOWNLOAD_URL'"

if [ "$HAS_LATEST" = "true" ]; then
    log_info "Agent is already on the latest version. No update required."
    exit 0
fi

case "$DOWNLOAD_URL" in
    http*) ;;
    *)
        log_error "Upgrade is required, but Wendmark returned no usable download URL"
        exit 1
        ;;
esac

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"

log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
# -f: an HTTP error status fails without writing its body; redirects stay on http and https.
if ! download_output="$(curl -fsSL --proto '=http,https' --proto-redir '=http,https' --connect-timeout 15 \
    --max-time 600 -o "$STAGED_AGENT_PATH" "$DOWNLOAD_URL" 2>&1)"; then
    log_error "Agent binary download failed: $download_output"
    exit 1
fi

if [ ! -s "$STAGED_AGENT_PATH" ]; then
    log_error "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
    exit 1
fi
STAGED_SIZE="$(wc -c <"$STAGED_AGENT_PATH" | tr -d '[:space:]')"
log_info "Downloaded replacement agent binary. Size: $STAGED_SIZE bytes"

if ! chmod +x "$STAGED_AGENT_PATH"; then
    log_error "Failed to make the downloaded agent executable"
    exit 1
fi

DOWNLOADED_VERSION="$("$STAGED_AGENT_PATH" version 2>/dev/null | head -n 1 | tr -d '[:space:]')"
if [ -z "$DOWNLOADED_VERSION" ]; then
    log_error "Downloaded agent binary failed version check"
    exit 1
fi
if [ -n "$LATEST_VERSION" ] && [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
    log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
    exit 1
fi
log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

# A rename: the running agent keeps its old executable file open and goes on running it.
if ! mv -f -- "$STAGED_AGENT_PATH" "$AGENT_PATH"; then
    log_error "Failed to replace agent binary. The running agent is untouched."
    exit 1
fi
log_info "Agent binary replaced successfully"

log_info "Restarting tarquen service"
if ! service tarquen restart >/dev/null 2>&1; then
    log_error "Failed to restart tarquen service after replacement"
    exit 1
fi

log_info "Update to $DOWNLOADED_VERSION completed successfully. Tarquen service restarted."
exit 0
