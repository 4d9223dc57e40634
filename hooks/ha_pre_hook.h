// Pre-update hook of a high-availability pair: prepares the peer node.
//
// On the active node of a running pair (and without the Pairwatch package) it
// checks that the pair is healthy, learns the peer's name and replication
// address, inserts an "UPDT_PRE" branch into the message handler
// "/tmp/ha/handle_ais.sh", copies the handler to the peer and sends the peer
// the message "UPDT_PRE".
#pragma once

// 0 on success or when there is nothing to do (including a pair that is not
// healthy), -1 on failure.
[[nodiscard]] int UPDTHAUpdatePreHook(void);

// The sed expression that inserts the "UPDT_PRE" branch before the branch
// labelled "STRUCT  " of the handler's case statement.
[[nodiscard]] const char* UPDTHAPreBranchSedExpression(void);
