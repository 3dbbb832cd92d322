// The main window TForm1: its elements from the layout table, each event bound to its handler.
#pragma once

#include "layout.h"
#include "platform/qt/clientsocket.h"
#include "platform/qt/elements.h"
#include "platform/qt/files.h"
#include "window/common/formrules.h"
#include "window/common/formsettings.h"
#include "window/common/formview.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

// The main window: creates the elements, binds each event to its handler and
// gives the rules their view of the elements. No rules live here.
class TForm1 final : public QWidget, public FormView<TForm1> {
    Q_OBJECT
public:
    using Settings = FormSettings;

    TForm1();
    explicit TForm1(Settings settings);
    ~TForm1() override;

    // MessagingView and StatusView, beside those of FormView
    void SetEdit1Enabled(bool enabled) override { Edit1->setEnabled(enabled); }
    void SetButton1Enabled(bool enabled) override { Button1->setEnabled(enabled); }
    std::string Caption() const override;
    void SetCaption(const std::string& text) override;
    void SetImage1Visible(bool visible) override { Image1->setVisible(visible); }
    void SetImage2Visible(bool visible) override { Image2->setVisible(visible); }
    void ShowLabel19(const std::string& text, std::uint32_t background) override;

    const RunState& State() const { return m_rules.State(); }

private:
    QString m_title; // as set last; the window's own follows once the handler is done
    QTimer m_titleTimer;
    // Before the elements, so each is made with the form's font and palette
    // in place rather than told of every change to them afterwards.
    bool m_formSetUp = SetUpForm();

public:
    // Elements, made from their rows of the layout table in this order, which
    // must be the table's (a later one lies above an earlier one).
    TLabel* Label1 = Make<TLabel>("Label1");
    TLabel* Label2 = Make<TLabel>("Label2");
    TLabel* Label3 = Make<TLabel>("Label3");
    TLabel* Label4 = Make<TLabel>("Label4");
    TLabel* Label5 = Make<TLabel>("Label5");
    TLabel* Label6 = Make<TLabel>("Label6");
    TLabel* Label7 = Make<TLabel>("Label7");
    TLabel* Label8 = Make<TLabel>("Label8");
    TLabel* Label9 = Make<TLabel>("Label9");
    TLabel* Label11 = Make<TLabel>("Label11");
    TLabel* Label16 = Make<TLabel>("Label16");
    TLabel* Label17 = Make<TLabel>("Label17");
    TLabel* Label18 = Make<TLabel>("Label18");
    QLabel* Image1 = Make<QLabel>("Image1");
    TLabel* Label19 = Make<TLabel>("Label19");
    QLabel* Image2 = Make<QLabel>("Image2");
    TLabel* Label21 = Make<TLabel>("Label21");
    TLabel* Label10 = Make<TLabel>("Label10");
    TLabel* Label12 = Make<TLabel>("Label12");
    TButton* Button1 = Make<TButton>("Button1");
    TMemo* Memo1 = Make<TMemo>("Memo1");
    TEdit* Edit2 = Make<TEdit>("Edit2");
    TEdit* Edit1 = Make<TEdit>("Edit1");
    TListBox* ListBox1 = Make<TListBox>("ListBox1");
    TButton* Button2 = Make<TButton>("Button2");
    TButton* Button3 = Make<TButton>("Button3");
    TEdit* Edit3 = Make<TEdit>("Edit3");
    TButton* Button4 = Make<TButton>("Button4");
    TEdit* Edit4 = Make<TEdit>("Edit4");
    QtClientSocket* ClientSocket1;
    QTimer* Timer1;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    template <class Element> Element* Make(const char* name)
    {
        auto* element = qobject_cast<Element*>(CreateElement(name));
        if (!element)
            qFatal("%s: the layout table makes another kind of element", name);
        return element;
    }
    QWidget* CreateElement(const char* name);
    bool SetUpForm();
    void SetTabOrder();

    platform::PosixFiles m_files;
    // Last: made on the views, the socket and the files, which come first.
    FormRules m_rules;
};
