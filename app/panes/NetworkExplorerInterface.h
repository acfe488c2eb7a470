// What the main frame asks of the network explorer when scans start and end and when a connection
// ends; the explorer's window (CNetExplorerPane) implements it.
//
// Threads: GUI thread only. The node maps the fill reads are written by the scan worker only while
// a scan runs; the frame refills the tree after the scan's done message.
#pragma once

#include "kinetra/link/LinkConstants.h"

class NetworkExplorerInterface {
  public:
    virtual ~NetworkExplorerInterface() = default;
    // Deletes the node items of the network of transport (before a scan of it).
    virtual void ClearNetworkTree(Transport transport) = 0;
    // Rebuilds the node items of the network of transport from its node map (after a scan of it);
    // a record marked connected becomes the connected item.
    virtual void FillNetworkTree(Transport transport) = 0;
    // Shows no node item as connected any more (the connection ended).
    virtual void ClearConnectedItem() = 0;
};
