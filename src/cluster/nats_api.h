// The NATS C client, loaded when the JetStream backend is first used: a
// blackboard that keeps its posts in memory or on disk never maps it, nor the
// TLS and protobuf libraries that come with it, so that it starts faster and
// holds less memory.
#pragma once

#include <nats/nats.h>

#include "base/error.h"

namespace vesk::cluster {

// The client's functions that the backend calls.
#define VESK_NATS_FUNCTIONS(X)               \
  X(jsCtx_Destroy)                           \
  X(jsMsgMetaData_Destroy)                   \
  X(jsOptions_Init)                          \
  X(jsPubOptions_Init)                       \
  X(jsStreamConfig_Init)                     \
  X(jsStreamInfo_Destroy)                    \
  X(jsSubOptions_Init)                       \
  X(js_AddStream)                            \
  X(js_GetLastMsg)                           \
  X(js_GetStreamInfo)                        \
  X(js_PublishMsgAsync)                      \
  X(js_Subscribe)                            \
  X(natsConnection_Close)                    \
  X(natsConnection_Connect)                  \
  X(natsConnection_Destroy)                  \
  X(natsConnection_GetMaxPayload)            \
  X(natsConnection_JetStream)                \
  X(natsMsgHeader_Get)                       \
  X(natsMsgHeader_Set)                       \
  X(natsMsg_Create)                          \
  X(natsMsg_Destroy)                         \
  X(natsMsg_GetData)                         \
  X(natsMsg_GetDataLength)                   \
  X(natsMsg_GetMetaData)                     \
  X(natsOptions_Create)                      \
  X(natsOptions_Destroy)                     \
  X(natsOptions_LoadCATrustedCertificates)   \
  X(natsOptions_LoadCertificatesChain)       \
  X(natsOptions_SetSecure)                   \
  X(natsOptions_SetUserCredentialsFromFiles) \
  X(natsOptions_SetMaxReconnect)             \
  X(natsOptions_SetNoRandomize)              \
  X(natsOptions_SetReconnectWait)            \
  X(natsOptions_SetServers)                  \
  X(natsOptions_SetTimeout)                  \
  X(natsStatus_GetText)                      \
  X(natsSubscription_Destroy)                \
  X(natsSubscription_Unsubscribe)            \
  X(nats_GetLastError)

struct NatsApi {
#define VESK_NATS_POINTER(name) decltype(&::name) name = nullptr;
  VESK_NATS_FUNCTIONS(VESK_NATS_POINTER)
#undef VESK_NATS_POINTER
};

// The client, loaded on the first call (later calls give the same table);
// fails when the library cannot be loaded or lacks a function. Any thread.
Result<const NatsApi*> LoadNats();

}  // namespace vesk::cluster
