#include "as_nobody.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

bool nobodyIds(uid_t* uid, gid_t* gid) {
    const passwd* nobody = getpwnam("nobody");
    const group* nogroup = getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) return false;
    *uid = nobody->pw_uid;
    *gid = nogroup->gr_gid;
    return true;
}

}  // namespace

std::string whyNotAsNobody() {
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0) return "needs root to run processes as two users";
    if (!nobodyIds(&uid, &gid)) return "no user nobody or group nogroup";
    return "";
}

bool becomeNobody() {
    uid_t uid;
    gid_t gid;
    return nobodyIds(&uid, &gid) && setgroups(0, nullptr) == 0 &&
           setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

SpawnOptions nobodyOptions() {
    SpawnOptions options;
    uid_t uid = 65534;
    gid_t gid = 65534;
    nobodyIds(&uid, &gid);
    options.switchUser = true;
    options.uid = uid;
    options.gid = gid;
    return options;
}
