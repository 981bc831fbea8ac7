#pragma once

// The plan of a window's synchronization, shown before anything happens:
// one row per action (copy →, copy ←, delete, make directory, conflict),
// each with a tick box, deletions marked. Run carries out the ticked rows;
// Cancel, Escape or the close box run nothing. The dialog closes by itself
// when the operation stops while it is open.

#include "operations/UserRequest.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <vector>

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace tarn::ui {

// The rows of the plan, their tick boxes in the first column.
class SyncPlanModel : public QAbstractTableModel {
public:
    enum Column { ColumnAction, ColumnPath, ColumnSource, ColumnDestination, ColumnCount };

    explicit SyncPlanModel(std::vector<SyncPlanItem> items, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    const std::vector<SyncPlanItem>& items() const { return items_; }
    const std::vector<bool>& ticked() const { return ticked_; }
    // Ticks or unticks every row whose action deletes.
    void tickDeletions(bool tick);

    // "12 345 bytes, 2024-05-01 10:00" for one side of a row; "" when the
    // side does not hold the entry.
    static QString sideText(std::int64_t size, std::int64_t time, bool directory);

private:
    const std::vector<SyncPlanItem> items_;
    std::vector<bool> ticked_;
};

class CSyncPlanDialog : public QDialog {
public:
    static constexpr char kCaption[] = "Synchronize: what will be done";
    static constexpr char kRun[] = "&Run";
    static constexpr char kKeepAll[] = "&Untick every deletion";
    static constexpr int kWatchMs = 250;

    // sourceLabel and destinationLabel name the two sides in the headers.
    CSyncPlanDialog(Ref<SyncPlanRequest> request, const QString& sourceLabel,
                    const QString& destinationLabel, QWidget* parent = nullptr);
    ~CSyncPlanDialog() override;

    // "3 actions: 1 copy →, 1 copy ←, 1 deletion." and the same for what
    // is ticked.
    QString summary() const;

    SyncPlanModel& model() { return *model_; }
    QTableView* table() const { return table_; }
    QPushButton* runButton() const { return run_; }
    QPushButton* keepAllButton() const { return keep_all_; }
    QLabel* summaryLine() const { return summary_; }

    void accept() override;
    void reject() override;

private:
    void updateSummary();

    Ref<SyncPlanRequest> request_;
    SyncPlanModel* model_;
    QTableView* table_;
    QLabel* summary_;
    QPushButton* run_;
    QPushButton* keep_all_;
    QTimer* watch_;
};

} // namespace tarn::ui
