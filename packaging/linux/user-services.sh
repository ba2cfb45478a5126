# Sourced by the maintainer scripts: runs one systemctl action on kestrune.service in every user
# service manager that runs now. Each manager is reached through its own socket, as its user, so
# neither a user's message bus nor a display is needed; without systemd nothing is done.
kestrune_user_services() {
    [ -d /run/systemd/system ] || return 0
    for folder in /run/user/*; do
        [ -S "$folder/systemd/private" ] || continue
        uid=${folder##*/}
        user=$(getent passwd "$uid" | cut -d: -f1) || continue
        [ -n "$user" ] || continue
        runuser -u "$user" -- env XDG_RUNTIME_DIR="$folder" \
            systemctl --user "$1" kestrune.service >/dev/null 2>&1 || true
    done
}
