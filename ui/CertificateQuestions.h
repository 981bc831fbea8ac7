#pragma once

class QWidget;

namespace tarn::ui {

// Makes the windows answer the certificate questions of FTP-over-TLS
// connections: the question arrives on a connection's thread and is shown
// as a modal box on the user-interface thread without holding either
// thread up; the answer goes back through the reply. parent owns the boxes.
void installCertificatePrompter(QWidget* parent);
void removeCertificatePrompter();

// The box's button texts.
inline constexpr char kTrustOnceText[] = "Trust &once";
inline constexpr char kTrustAlwaysText[] = "Trust &always";
inline constexpr char kRefuseText[] = "&No";

} // namespace tarn::ui
